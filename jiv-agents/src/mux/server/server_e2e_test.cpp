// The real jiv program serving a session, spoken to over its socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "base/version/version.h"
#include "home/paths/paths.h"
#include "journal/event_store/query.h"
#include "mux/session/session.h"
#include "mux/session/testing/wire_client.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::mux_session::testing::attach_body;
using jiv::mux_session::testing::control_body;
using jiv::mux_session::testing::WireClient;
using jiv::testing::read_file;
using jiv::testing::tree;

// One server process with its standard error in a file.
class Server {
 public:
  explicit Server(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {})
      : err_(tree() / ("server" + std::to_string(++count_) + ".err")) {
    env.try_emplace("JIV_MUX_DIR", (tree() / "m").string());
    pid_ = ::fork();
    if (pid_ == 0) {
      for (auto& [k, v] : env) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
      int fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      std::vector<std::string> argv = {jiv::testing::bin("jiv").string()};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~Server() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string err() const { return read_file(err_); }
  // Waits until stderr holds `text`; false when it never comes or the process ended first.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return err().find(text) != std::string::npos;
  }
  // The exit status, waiting up to `limit`; -1 when still running.
  int exit_code(std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else
        std::this_thread::sleep_for(10ms);
    }
    return status_ ? *status_ : -1;
  }

 private:
  static inline int count_ = 0;
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

fs::path mux() { return tree() / "m"; }
fs::path sock() { return mux() / "dev.sock"; }
std::string build() { return std::string(version::text()); }

std::string reply_to(const std::string& body) {
  auto c = WireClient::connect(sock());
  if (!c || !c->send_body(body)) return "no connection";
  auto r = c->read_body(5s);
  if (!r) return r.error().kind == proto::ProtoError::Kind::closed ? "closed" : r.error().message();
  return *r ? **r : "silent";
}

Server serving(std::map<std::string, std::optional<std::string>> env = {}) {
  Server s({"mux", "server", "--server", "dev"}, std::move(env));
  EXPECT_TRUE(s.wait_for("jiv mux: serving " + sock().string() + "\n")) << s.err();
  return s;
}

TEST(MuxServerE2E, StartUpLeavesPrivateFilesAndAnswersQuery) {
  Server s = serving();
  EXPECT_EQ(jiv::testing::mode_of(mux()), 0700u);
  EXPECT_EQ(jiv::testing::mode_of(sock()), 0600u);
  EXPECT_EQ(read_file(mux() / "dev.ver"), "109");
  auto rec = mux_session::parse_pid_sidecar(read_file(mux() / "dev.pid"));
  ASSERT_TRUE(rec && rec->start);
  EXPECT_EQ(rec->pid, s.pid());
  EXPECT_TRUE(fs::exists(mux() / "dev.start"));
  EXPECT_FALSE(fs::exists(mux() / "dev.owner"));
  auto c = WireClient::connect(sock());
  ASSERT_TRUE(c && c->send_body("\"Query\""));
  auto r = c->read_body();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, R"({"Info":{"session":"dev","clients":0,"squads":0,"panes":0}})");
  EXPECT_TRUE(c->closed_within());
}

TEST(MuxServerE2E, FirstMessagesAreAnsweredOrClosedByKind) {
  Server s = serving();
  const std::string floor = "protocol version mismatch: client t speaks v57, server " + build() +
                            " speaks v109. The client is below the compatibility floor v58 - update jiv and re-run "
                            "the attach.";
  const std::string undecodable =
      R"({"Err":{"code":4,"msg":"undecodable first message; server )" + build() + R"( speaks wire v109"}})";
  struct Case {
    std::string body, reply;
    bool logs_decode_failure = false;
  };
  const std::vector<Case> cases = {
      {control_body(57, "t", R"({"PaneLs":{}})"), R"({"Err":{"code":2,"msg":")" + floor + R"("}})"},
      {control_body(57, "t", R"({"Frobnicate":{}})"), R"({"Err":{"code":2,"msg":")" + floor + R"("}})"},
      {attach_body(57, "t", 24, 80, "/"), R"({"Bye":{"reason":")" + floor + R"("}})"},
      {control_body(109, "t", R"({"Frobnicate":{}})"),
       R"({"Err":{"code":4,"msg":"unknown control verb \"Frobnicate\"; server )" + build() + R"( speaks wire v109"}})"},
      {control_body(109, "t", R"({"PaneWait":{"pane":1}})"),
       R"({"Err":{"code":4,"msg":"unknown control verb \"PaneWait\"; server )" + build() + R"( speaks wire v109"}})"},
      {control_body(109, "t", R"("Nope")"),
       R"({"Err":{"code":4,"msg":"unknown control verb \"unknown\"; server )" + build() + R"( speaks wire v109"}})"},
      {R"({"Bogus":1})", undecodable, true},
      {"{}", undecodable, true},
      {"not json at all", undecodable, true},
      {R"({"Input":[104,105]})", "closed"},
      {R"({"Resize":{"rows":3,"cols":4}})", "closed"},
  };
  for (const auto& c : cases) {
    const std::size_t before = s.err().size();
    EXPECT_EQ(reply_to(c.body), c.reply) << c.body;
    const std::string lines = s.err().substr(before);
    EXPECT_EQ(lines.find("jiv mux: initial client message failed to decode: ") != std::string::npos,
              c.logs_decode_failure)
        << c.body << "\n"
        << lines;
  }
  // A first frame over 1 MiB is refused before its body is read.
  auto big = WireClient::connect(sock());
  ASSERT_TRUE(big && big->send_raw(std::string("\x00\x10\x00\x01", 4)));
  auto r = big->read_body();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, R"({"Err":{"code":4,"msg":"message of 1048577 bytes exceeds the 1048576-byte cap"}})");
}

TEST(MuxServerE2E, AttachedClientsKeepTheFullFrameCapAndGetNoticesForBadFrames) {
  Server s = serving();
  auto c = WireClient::connect(sock());
  // Headless, so no pane output comes between the layout and the notice.
  ASSERT_TRUE(c && c->send_body(attach_body(109, "t", 0, 0, "/")));
  auto layout = c->read_body();
  ASSERT_TRUE(layout && *layout);
  EXPECT_NE((*layout)->find(R"("proto":109)"), std::string::npos) << **layout;
  // Exactly the cap is read (a body of blanks, which then fails to decode).
  std::string frame("\x02\x00\x00\x00", 4);
  frame.append(33554432, ' ');
  ASSERT_TRUE(c->send_raw(frame));
  auto notice = c->read_body(20s);
  ASSERT_TRUE(notice && *notice);
  EXPECT_EQ((*notice)->rfind(R"({"Notice":{"text":"unusable message refused; server speaks wire v109 ()", 0), 0u)
      << **notice;
  EXPECT_TRUE(s.wait_for("jiv mux: client 1 sent an unusable frame: "));
  ASSERT_TRUE(c->send_raw(std::string("\x02\x00\x00\x01", 4)));
  EXPECT_TRUE(s.wait_for("jiv mux: client 1 read failed: message of 33554433 bytes exceeds the 33554432-byte cap\n"));
}

TEST(MuxServerE2E, TwoServersForOneNameOneServesAndACrashedOneIsReplaced) {
  Server a({"mux", "server", "--server", "dev"});
  Server b({"mux", "server", "--server", "dev"});
  const std::string already = "jiv mux: a server is already running at " + sock().string() + "\n";
  ASSERT_TRUE(a.wait_for("serving") || b.wait_for("serving"));
  Server& loser = a.err().find("serving") != std::string::npos ? b : a;
  Server& winner = &loser == &a ? b : a;
  EXPECT_EQ(loser.exit_code(), 0) << loser.err();
  EXPECT_EQ(loser.err(), already);
  EXPECT_EQ(reply_to("\"Query\"").rfind("{\"Info\"", 0), 0u);

  ::kill(winner.pid(), SIGKILL);
  EXPECT_EQ(winner.exit_code(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(mux() / "dev.pid"));
  Server next = serving();
  EXPECT_EQ(mux_session::parse_pid_sidecar(read_file(mux() / "dev.pid"))->pid, next.pid());
}

// A process that listens on the session socket and never answers.
pid_t hung_listener(jiv::testing::ChildProcesses& kids) {
  fs::create_directories(mux());
  ::chmod(mux().c_str(), 0700);
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t p = ::fork();
  if (p == 0) {
    ::signal(SIGTERM, SIG_IGN);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock().c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const bool up = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  kids.adopt(p);
  return up ? p : -1;
}

TEST(MuxServerE2E, AHungHolderIsTakenOverOnlyWhenItsIdentityIsProven) {
  jiv::testing::ChildProcesses kids;
  const pid_t holder = hung_listener(kids);
  ASSERT_GT(holder, 0);
  const std::string pidfile = (mux() / "dev.pid").string();
  const std::string prefix = "jiv mux: cannot bind " + sock().string() + ": ";
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> refusals = {
      {"1", "cannot signal holder pid 1 from " + pidfile},
      {"abc", "cannot take over unresponsive socket: invalid " + pidfile},
      {std::to_string(holder), "cannot verify holder pid " + std::to_string(holder) + " from " + pidfile},
  };
  for (const auto& c : refusals) {
    jiv::testing::write_file(pidfile, c.text);
    Server s({"mux", "server", "--server", "dev"});
    EXPECT_EQ(s.exit_code(), 1) << c.text;
    EXPECT_EQ(s.err(), prefix + c.error + "\n");
  }
  int st = 0;
  ASSERT_EQ(::waitpid(holder, &st, WNOHANG), 0) << "an unproven holder was signalled";
  const uint64_t start = *process_proof::process_start_time(static_cast<uint32_t>(holder));
  jiv::testing::write_file(pidfile, std::to_string(holder) + ":" + std::to_string(start));
  Server s = serving();
  ASSERT_EQ(::waitpid(holder, &st, 0), holder);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST(MuxServerE2E, AStartingClaimerThatNeverBindsHoldsOthersOffAndLongPathsAreRefused) {
  jiv::testing::ChildProcesses kids;
  const pid_t claimer = kids.sleeper();
  fs::create_directories(mux());
  ::chmod(mux().c_str(), 0700);
  jiv::testing::write_file(mux() / "dev.start",
                           std::to_string(claimer) + ":" +
                               std::to_string(*process_proof::process_start_time(static_cast<uint32_t>(claimer))));
  Server s({"mux", "server", "--server", "dev"});
  EXPECT_EQ(s.exit_code(20s), 1);
  EXPECT_EQ(s.err(),
            "jiv mux: cannot bind " + sock().string() + ": mux startup in progress at " + sock().string() + "\n");

  const fs::path dir = mux() / std::string(60, 'd');
  const fs::path longest = dir / (std::string(104 - dir.native().size() - 6, 'n') + ".sock");
  ASSERT_EQ(longest.native().size(), 104u);
  Server l({"--server", longest.string()});
  EXPECT_EQ(l.exit_code(), 1);
  EXPECT_EQ(l.err(), "jiv mux: cannot bind " + longest.string() + ": socket path too long\n");
}

TEST(MuxServerE2E, SignalsAndKillServerEndTheSessionAndLeaveNothing) {
  {
    Server s = serving();
    auto c = WireClient::connect(sock());
    ASSERT_TRUE(c && c->send_body(attach_body(109, "t", 0, 0, "/")));
    ASSERT_TRUE(c->read_body().value());
    ::kill(s.pid(), SIGTERM);
    auto bye = c->read_body();
    ASSERT_TRUE(bye && *bye);
    EXPECT_EQ(**bye, R"({"Bye":{"reason":"killed"}})");
    EXPECT_EQ(s.exit_code(), 0);
    EXPECT_NE(s.err().find("jiv mux: shutting down (signal, 0 panes)\n"), std::string::npos) << s.err();
  }
  for (const char* name : {"dev.sock", "dev.ver", "dev.pid", "dev.owner", "dev.visible.json", "dev.start"})
    EXPECT_FALSE(fs::exists(mux() / name)) << name;
  {
    Server s = serving();
    auto attached = WireClient::connect(sock());
    ASSERT_TRUE(attached && attached->send_body(attach_body(109, "t", 24, 80, "/")));
    ASSERT_TRUE(attached->read_body().value());
    auto killer = WireClient::connect(sock());
    ASSERT_TRUE(killer && killer->send_body("\"KillServer\""));
    EXPECT_TRUE(killer->closed_within()) << "KillServer gets no reply";
    // The sized client's shell pane sends frames first; the goodbye comes after them.
    std::optional<std::string> bye;
    for (int i = 0; i < 200 && !bye; ++i) {
      auto r = attached->read_body();
      ASSERT_TRUE(r && *r);
      if ((*r)->rfind("{\"Bye\"", 0) == 0) bye = **r;
    }
    EXPECT_EQ(bye, std::optional<std::string>(R"({"Bye":{"reason":"killed"}})"));
    EXPECT_EQ(s.exit_code(), 0);
    EXPECT_NE(s.err().find("jiv mux: shutting down (kill, 1 panes)\n"), std::string::npos) << s.err();
  }
  auto rows = event_store::query_events(paths::AgentsHome::from_env().events_jsonl(),
                                        event_store::EventQuery::of_types({"server_stopped"}));
  ASSERT_TRUE(rows);
  std::vector<std::string> reasons;
  for (const auto& r : *rows)
    if (r.type == "server_stopped")
      reasons.push_back(r.line.find("\"reason\":\"signal\"") != std::string::npos ? "signal"
                        : r.line.find("\"reason\":\"kill\"") != std::string::npos ? "kill"
                                                                                  : r.line);
  EXPECT_EQ(reasons, (std::vector<std::string>{"signal", "kill"}));
}

TEST(MuxServerE2E, IdleExitAndTheOwnerLease) {
  {
    Server s = serving({{"JIV_E2E", "1"}, {"JIV_IDLE_EXIT_GRACE_MS", "500"}});
    EXPECT_TRUE(s.wait_for("jiv mux: idle-exit: no client for grace window\n"));
    EXPECT_EQ(s.exit_code(), 0);
  }
  jiv::testing::ChildProcesses kids;
  const pid_t owner = kids.sleeper();
  const uint64_t birth = *process_proof::process_start_time(static_cast<uint32_t>(owner));
  {
    Server s = serving({{"JIV_OWNER_PID", std::to_string(owner)},
                        {"JIV_OWNER_BIRTH", std::to_string(birth)},
                        {"JIV_OWNER_SESSION", "sand-1"}});
    EXPECT_EQ(jiv::testing::mode_of(mux() / "dev.owner"), 0600u);
    auto rec = mux_session::parse_pid_sidecar(read_file(mux() / "dev.pid"));
    EXPECT_EQ(read_file(mux() / "dev.owner"),
              "{\"server_pid\":" + std::to_string(s.pid()) + ",\"server_birth\":" + std::to_string(*rec->start) +
                  ",\"owner_pid\":" + std::to_string(owner) + ",\"owner_birth\":" + std::to_string(birth) +
                  ",\"owner_session\":\"sand-1\"}");
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);  // as an owner that is no child of ours is gone for good
    EXPECT_TRUE(s.wait_for("jiv mux: sandbox owner sand-1 is gone; shutting down\n"));
    EXPECT_EQ(s.exit_code(), 0);
  }
  const pid_t live = kids.sleeper();
  const std::string live_birth = std::to_string(*process_proof::process_start_time(static_cast<uint32_t>(live)));
  const std::vector<std::array<std::string, 3>> invalid = {{"1", live_birth, "s"},
                                                           {std::to_string(live), "0", "s"},
                                                           {std::to_string(live), live_birth, std::string(129, 's')}};
  for (const auto& [pid, b, session] : invalid) {
    jiv::testing::write_file(mux() / "dev.owner", "stale");
    Server s = serving({{"JIV_OWNER_PID", pid}, {"JIV_OWNER_BIRTH", b}, {"JIV_OWNER_SESSION", session}});
    EXPECT_FALSE(fs::exists(mux() / "dev.owner")) << pid << " " << b;
    ::kill(s.pid(), SIGTERM);
    EXPECT_EQ(s.exit_code(), 0);
  }
  {
    // A plain server does not exit for idleness.
    Server s = serving({{"JIV_IDLE_EXIT_GRACE_MS", "0"}});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.err().find("idle-exit"), std::string::npos);
    EXPECT_EQ(reply_to("\"Query\"").rfind("{\"Info\"", 0), 0u);
  }
}

TEST(MuxServerE2E, SessionNamesAndThePinnedConfigurationPlaceTheSocket) {
  Server bad({"mux", "server", "--server", "a/b"});
  EXPECT_EQ(bad.exit_code(), 2);
  EXPECT_EQ(bad.err(), "jiv: invalid session name: \"a/b\"\n");

  const fs::path shared = tree() / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  Server refused({"mux", "server", "--server", "dev"}, {{"JIV_MUX_DIR", shared.string()}});
  EXPECT_EQ(refused.exit_code(), 1);
  EXPECT_EQ(refused.err(), "jiv mux: cannot create " + shared.string() + ": directory is not private to this user\n");
  EXPECT_TRUE(fs::is_empty(shared));

  const fs::path cfg = tree() / "x" / "config.toml";
  jiv::testing::write_file(cfg, "");
  Server s({"mux", "server", "--server", "dev"}, {{"JIV_MUX_DIR", std::nullopt},
                                                  {"JIV_CONFIG", cfg.string()},
                                                  {"JIV_STATE_DIR", (tree() / "elsewhere").string()}});
  const fs::path placed = tree() / "x" / "mux" / "dev.sock";
  ASSERT_TRUE(s.wait_for("jiv mux: serving " + placed.string() + "\n")) << s.err();
  EXPECT_EQ(s.err().rfind("jiv: $JIV_CONFIG points at " + cfg.string() +
                              ", which carries no usable top-level state_dir; the mux dir lands beside that file "
                              "instead of your state root.\n",
                          0),
            0u)
      << s.err();
  ::kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.exit_code(), 0);
}

TEST(MuxServerE2E, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // A place the other user can reach (the test tree may not be); the server's own
  // check is what must hold once the directory and socket let the peer in.
  char dir_template[] = "/tmp/jiv-mux-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  const fs::path socket = dir / "m" / "dev.sock";
  Server s({"--server", socket.string()});
  ASSERT_TRUE(s.wait_for("jiv mux: serving " + socket.string() + "\n")) << s.err();
  ::chmod(dir.c_str(), 0711);
  ::chmod((dir / "m").c_str(), 0711);
  ::chmod(socket.c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    auto c = WireClient::connect(socket, 2s);
    if (!c || !c->send_body("\"KillServer\"")) ::_exit(3);
    ::_exit(c->closed_within(5s) ? 0 : 4);
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(s.wait_for("jiv mux: refused connection from uid 65534 (not the session owner)\n"));
  auto c = WireClient::connect(socket);
  ASSERT_TRUE(c && c->send_body("\"Query\""));
  auto r = c->read_body();
  EXPECT_TRUE(r && *r && (*r)->rfind("{\"Info\"", 0) == 0) << "the refused peer's KillServer was acted on";
  ::kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.exit_code(), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace jiv::mux_server
