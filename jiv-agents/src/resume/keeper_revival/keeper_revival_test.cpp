#include "resume/keeper_revival/keeper_revival.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "daemon/probes/host_probes.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "os/process_proof/process_proof.h"
#include "protocol/keeper_frame/keeper_frame.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"
#include "resume/routes/resume_wake.h"
#include "resume/routes/testing/captured_io.h"
#include "resume/routes/testing/registry_seed.h"

namespace jiv::keeper_revival {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using resume_wake::testing_io::capture;
using W = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kSession = "5b7e0c1a-0000-4000-8000-0000000000aa";

fs::path home() { return paths::AgentsHome::from_env().path(); }
fs::path socket_of(const std::string& name) { return home().parent_path() / "mux" / "threads" / (name + ".sock"); }

// ---- The pieces -----------------------------------------------------------

TEST(ReplyParts, OnlyPidsThatFitThirtyTwoBitsAndTheArgvSessionAreRead) {
  struct Case {
    const char* info;
    ReplyParts want;
  } cases[] = {
      {R"({"keeper_pid":-1,"child_pid":4294967296})", {}},
      {R"({"keeper_pid":"12","child_pid":1.5})", {}},
      {R"({"keeper_pid":4294967295,"child_pid":0})", {std::nullopt, 4294967295u, 0u}},
      {R"({"argv":["pi","--resume","5b7e0c1a-0000-4000-8000-0000000000aa"],"keeper_pid":7})", {kSession, 7u, {}}},
      {R"({"argv":["pi",3,"--session-id","s-1"]})", {"s-1", {}, {}}},
      {R"({"argv":"--session-id s-1"})", {}},
      {R"(["keeper_pid",7])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_parts(Json::parse(c.info)), c.want) << c.info;
}

TEST(LastLine, TheLastNonBlankLineTrimmedOrWhyThereIsNone) {
  struct Case {
    const char* what;
    std::optional<std::string> text;
    const char* want;
  } cases[] = {
      {"carriage return then blanks", std::string("first\n  keeper_orphaned sock=x \r\n\n \t\n"),
       "keeper_orphaned sock=x"},
      {"no line feed at the end", std::string("a\nb"), "b"},
      {"only blanks", std::string(" \n\t\r\n\n"), "(empty)"},
      {"empty", std::string(), "(empty)"},
      {"not UTF-8", std::string("ok\n\xff\xfe\n"), "(unreadable)"},
      {"missing", std::nullopt, "(unreadable)"},
  };
  for (const auto& c : cases) {
    fs::path log = t::tree() / "logs" / (std::string(c.what) + ".log");
    if (c.text) t::write_file(log, *c.text);
    EXPECT_EQ(last_line(log), c.want) << c.what;
  }
}

TEST(ResumeEvent, IsJournaledBesideTheAgentsHomeWithItsMembersInOrder) {
  fs::path state = t::tree() / "state";
  append_resume_event(state / "agents", "agent_resume_failed", "pk", "pi", kSession, "/w",
                      state / "mux" / "threads" / "pk.sock", "keeper-child-exited");
  append_resume_event(state / "agents", "agent_resumed", "pk", "pi", kSession, "/w", state / "mux/threads/pk.sock",
                      std::nullopt);
  EXPECT_FALSE(fs::exists(state / "agents" / "events.jsonl"));
  std::string text = event_store::journal_text(state / "events.jsonl", {"agent_resume_failed", "agent_resumed"});
  const std::string socket = (state / "mux" / "threads" / "pk.sock").string();
  EXPECT_NE(
      text.find(R"("data":{"name":"pk","provider":"pi","session_id":")" + kSession +
                R"(","cwd":"/w","substrate":"thread","socket":")" + socket + R"(","reason":"keeper-child-exited"})"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("substrate":"thread","socket":")" + socket + R"("})"), std::string::npos) << text;
}

TEST(KeeperArgv, NamesTheSocketSessionPaneKeyAndDirectoryBeforeTheChild) {
  EXPECT_EQ(keeper_argv("/bin/w", "/s/mux/threads/pk.sock", "pk", kSession, "/work", {"pi", "--session-id", "x"}),
            (W{"/bin/w", "--keeper", "--sock", "/s/mux/threads/pk.sock", "--session", "pk", "--pane-key", kSession,
               "--cwd", "/work", "--", "pi", "--session-id", "x"}));
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(LaunchKeeper, StartsDetachedWithItsStderrInAnOwnerOnlyLogAndItsIdentityStamped) {
  t::UmaskScope open_umask(0);
  LaunchSpec spec;
  spec.log = t::tree() / "agents" / "pk" / "keeper.log";
  spec.socket = t::tree() / "mux" / "threads" / "pk.sock";
  spec.cwd = t::tree();
  spec.name = "pk";
  spec.harness = "pi";
  spec.session_id = kSession;
  spec.argv = {"/bin/sh", "-c", "echo \"$JIV_AGENT_SESSION_ID $(pwd)\" >&2; echo out"};
  auto launched = launch_keeper(spec);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  EXPECT_TRUE(launched->start_time.has_value());
  int status = wait_status(static_cast<pid_t>(launched->pid));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(t::read_file(spec.log), kSession + " " + t::tree().string() + "\n");
  EXPECT_EQ(t::mode_of(spec.log), 0600u);
  EXPECT_EQ(t::mode_of(spec.log.parent_path()), 0700u);
  EXPECT_EQ(t::mode_of(spec.socket.parent_path()), 0700u);

  spec.argv = {(t::tree() / "no-such-worker").string()};
  auto missing = launch_keeper(spec);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("spawn " + spec.argv[0] + ": ", 0), 0u) << missing.error();

  t::write_file(t::tree() / "file", "");
  spec.log = t::tree() / "file" / "keeper.log";
  auto blocked = launch_keeper(spec);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().rfind("create " + (t::tree() / "file").string() + ": ", 0), 0u) << blocked.error();
}

pid_t start_child(const char* script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(TerminateKeeper, StopsOnlyTheProcessItStarted) {
  // Exits on SIGTERM: reaped, never killed.
  pid_t polite = start_child("exec sleep 30");
  auto polite_start = process_proof::process_start_time(static_cast<uint32_t>(polite));
  ASSERT_TRUE(polite_start);
  terminate_keeper({static_cast<uint32_t>(polite), polite_start});
  EXPECT_EQ(::waitpid(polite, nullptr, WNOHANG), -1) << "reaped by the stop";

  // Ignores SIGTERM: killed after the checks.
  pid_t stubborn = start_child("trap '' TERM; while :; do sleep 0.05; done");
  std::this_thread::sleep_for(100ms);
  auto stubborn_start = process_proof::process_start_time(static_cast<uint32_t>(stubborn));
  terminate_keeper({static_cast<uint32_t>(stubborn), stubborn_start});
  EXPECT_EQ(::kill(stubborn, 0), -1);

  // Another start time is another process: left alone, and so is an unknown one.
  pid_t other = start_child("exec sleep 30");
  auto other_start = process_proof::process_start_time(static_cast<uint32_t>(other));
  ASSERT_TRUE(other_start);
  terminate_keeper({static_cast<uint32_t>(other), *other_start + 5'000'000});
  terminate_keeper({static_cast<uint32_t>(other), std::nullopt});
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "still running";
  ::kill(other, SIGKILL);
  wait_status(other);
}

// ---- The revival ----------------------------------------------------------

state::RegistryEntry keeper_row(const std::string& name, const std::string& harness) {
  state::RegistryEntry r;
  r.name = name;
  r.harness = harness;
  r.harness_session_id = kSession;
  r.cwd = t::tree().string();
  r.status = state::AgentStatus::Exited;
  r.substrate = "thread";
  return r;
}

void seed(const std::vector<state::RegistryEntry>& rows) { resume_route::seed_testing::seed_entries(rows); }

state::RegistryEntry stored(const std::string& name = "pk") { return resume_route::seed_testing::stored_row(name); }

Request request(const std::string& name = "pk", const std::string& harness = "pi") {
  Request r;
  r.agents_home = home();
  r.name = name;
  r.harness = harness;
  r.session_id = kSession;
  r.cwd = t::tree().string();
  r.resume_argv = {t::fake_bin("pi").string(), "--session-id", kSession};
  return r;
}

// A socket that answers every hello as the test says: an Info body, silence, or a close.
class StandInKeeper {
 public:
  enum class Mode { info, silent };
  StandInKeeper(fs::path sock, Mode mode, Json info = {})
      : sock_(std::move(sock)), mode_(mode), info_(std::move(info)) {
    fs::create_directories(sock_.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << sock_;
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (mode_ == Mode::info) {
          char buf[64];
          (void)!::read(c, buf, sizeof buf);
          std::string frame = pane_keeper::encode(pane_keeper::kInfo, info_.dump());
          (void)!::send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~StandInKeeper() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::error_code ec;
    fs::remove(sock_, ec);
  }

 private:
  fs::path sock_;
  Mode mode_;
  Json info_;
  int fd_ = -1;
  std::thread thread_;
};

Json info_for(const std::string& session, std::optional<uint32_t> keeper_pid) {
  Json info = {{"argv", {"pi", "--session-id", session}}, {"child_pid", 77}};
  if (keeper_pid) info["keeper_pid"] = *keeper_pid;
  return info;
}

// Seams that count what the revival asked and never start anything unless a
// test gives it a launcher.
struct Counted {
  int launches = 0, stops = 0, releases = 0;
  std::vector<LaunchSpec> specs;
  std::function<Result<Launched, std::string>(const LaunchSpec&)> launcher = [](const LaunchSpec&) {
    return Result<Launched, std::string>(Err(std::string("boom")));
  };
  std::function<void(std::chrono::milliseconds)> sleeper = [](std::chrono::milliseconds d) {
    if (d < 1s) std::this_thread::sleep_for(d);
  };
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  std::vector<Launched> stopped;

  Seams seams() {
    Seams s;
    s.launch = [this](const LaunchSpec& spec) {
      ++launches;
      specs.push_back(spec);
      return launcher(spec);
    };
    s.stop = [this](const Launched& k) {
      ++stops;
      stopped.push_back(k);
      terminate_keeper(k);
    };
    s.sleep = [this](std::chrono::milliseconds d) { sleeper(d); };
    s.now = [this] { return clock(); };
    s.release = [this](const Request&) { ++releases; };
    return s;
  }
};

// The real keeper program around the pi stand-in.
struct RealKeeper {
  t::EnvScope env{{{"JIV_AGENTS_WORKER_BIN", t::bin("jiv-agents-worker").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"FAKE_PI_HOLD_MS", "60000"}}};
  RealKeeper() { fs::create_directories(t::tree() / "fake"); }
};

// Waits (bounded) until the socket no longer accepts, as a keeper whose child ended.
void wait_socket_down(const fs::path& sock) {
  for (int i = 0; i < 1000; ++i) {
    if (daemon::socket_down_now(sock)) return;
    std::this_thread::sleep_for(20ms);
  }
}

// Keeps a stale socket file: bound once, its listener gone.
void leave_stale_socket(const fs::path& sock) {
  fs::create_directories(sock.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << sock;
  ::close(fd);
}

std::string resume_events() {
  return event_store::journal_text(resume_wake::events_journal(home()), {"agent_resumed", "agent_resume_failed"});
}

TEST(KeeperRevival, AStaleSocketIsRemovedAndTheNewKeeperProvenThenTheRowFlipped) {
  RealKeeper real;
  seed({keeper_row("pk", "pi")});
  const fs::path sock = socket_of("pk");
  leave_stale_socket(sock);
  Counted seams;
  seams.launcher = launch_keeper;
  auto out = capture([&] { return revive_with(request(), seams.seams()); });
  ASSERT_EQ(out.code, 0) << out.err;
  ASSERT_EQ(seams.launches, 1);
  EXPECT_FALSE(fs::exists(sock) && daemon::socket_down_now(sock)) << "the stale file is gone";
  EXPECT_EQ(seams.stops, 0);
  EXPECT_EQ(seams.releases, 0);
  auto row = stored();
  EXPECT_EQ(row.status, state::AgentStatus::Live);
  EXPECT_EQ(row.substrate, "thread");
  EXPECT_EQ(row.host_mode, "interactive");
  EXPECT_EQ(row.messaging_socket_path, sock.string());
  ASSERT_TRUE(row.pid);
  EXPECT_EQ(row.pid_start_time, process_proof::process_start_time(*row.pid));
  ASSERT_TRUE(row.keeper_child_pid);
  EXPECT_NE(*row.keeper_child_pid, 0u);
  EXPECT_EQ(out.out, "jiv agents resume: pk is live on its keeper " + sock.string() + " (keeper pid " +
                         std::to_string(*row.pid) + ", child pid " + std::to_string(*row.keeper_child_pid) +
                         ", posture default); jiv mux thread pk opens a view\n");
  // The keeper answers for the resumed session on the row's socket.
  auto probe = daemon::probe_keeper_socket(sock, 2s);
  ASSERT_EQ(probe.kind, daemon::KeeperProbe::Kind::answer);
  EXPECT_EQ(reply_parts(probe.info), (ReplyParts{kSession, *row.pid, *row.keeper_child_pid}));
  const std::string events = resume_events();
  EXPECT_NE(events.find("\"agent_resumed\""), std::string::npos);
  EXPECT_EQ(events.find("\"reason\""), std::string::npos);
  terminate_keeper({*row.pid, row.pid_start_time});
}

TEST(KeeperRevival, WhatAlreadyAnswersOnTheSocketDecidesBeforeAnyLaunch) {
  struct Case {
    const char* what;
    StandInKeeper::Mode mode;
    Json info;
    int code;
    int releases;
    std::string line;
  } cases[] = {
      {"this session", StandInKeeper::Mode::info, info_for(kSession, 4), 0, 0,
       "jiv agents resume: pk is already live on its keeper at " + socket_of("pk").string() +
           "; nothing was launched\n"},
      {"another session", StandInKeeper::Mode::info, info_for("other-session", 4), 13, 1,
       "jiv agents resume: pk: the keeper at " + socket_of("pk").string() +
           " answers session \"other-session\", not the resumed \"" + kSession + "\"; nothing was launched\n"},
      {"silence", StandInKeeper::Mode::silent, Json(), 13, 1,
       "jiv agents resume: pk: the keeper at " + socket_of("pk").string() +
           " accepted the probe and stayed silent; silence never proves death, so nothing was launched\n"},
  };
  for (const auto& c : cases) {
    seed({keeper_row("pk", "pi")});
    StandInKeeper keeper(socket_of("pk"), c.mode, c.info);
    Counted seams;
    auto out = capture([&] { return revive_with(request(), seams.seams()); });
    EXPECT_EQ(out.code, c.code) << c.what;
    EXPECT_EQ(c.code == 0 ? out.out : out.err, c.line) << c.what;
    EXPECT_EQ(seams.launches, 0) << c.what;
    EXPECT_EQ(seams.releases, c.releases) << c.what;
    EXPECT_EQ(stored().status, state::AgentStatus::Exited) << c.what;
  }
}

// A launcher that puts a stand-in keeper on the socket and a sleeping process
// behind the launch, as a keeper process the revival can stop.
struct StandInLaunch {
  std::optional<StandInKeeper> keeper;
  std::function<Json(uint32_t pid)> info;
  Result<Launched, std::string> operator()(const LaunchSpec& spec) {
    pid_t pid = start_child("exec sleep 30");
    auto start = process_proof::process_start_time(static_cast<uint32_t>(pid));
    if (info) keeper.emplace(spec.socket, StandInKeeper::Mode::info, info(static_cast<uint32_t>(pid)));
    return Launched{static_cast<uint32_t>(pid), start};
  }
};

TEST(KeeperRevival, TheConfirmationTellsThisRevivalsKeeperFromAnyOther) {
  struct Case {
    const char* what;
    std::function<Json(uint32_t)> info;
    int code;
    const char* says;
    int releases;
  } cases[] = {
      {"no keeper pid", [](uint32_t) { return info_for(kSession, std::nullopt); }, 1, "answered session", 1},
      {"another session", [](uint32_t pid) { return info_for("other", pid); }, 1, "answered session \"other\" pid", 1},
      {"another keeper of this session", [](uint32_t pid) { return info_for(kSession, pid + 100000); }, 0,
       "(a concurrent resume revived it); nothing more was launched", 0},
  };
  for (const auto& c : cases) {
    seed({keeper_row("pk", "pi")});
    auto launch = std::make_shared<StandInLaunch>();
    launch->info = c.info;
    Counted seams;
    seams.launcher = [launch](const LaunchSpec& spec) { return (*launch)(spec); };
    auto out = capture([&] { return revive_with(request(), seams.seams()); });
    EXPECT_EQ(out.code, c.code) << c.what;
    EXPECT_NE((out.out + out.err).find(c.says), std::string::npos) << c.what << ": " << out.out << out.err;
    // This revival's own process is stopped whichever way: it does not serve the session.
    ASSERT_EQ(seams.stops, 1) << c.what;
    EXPECT_EQ(::kill(static_cast<pid_t>(seams.stopped[0].pid), 0), -1) << c.what;
    EXPECT_EQ(seams.releases, c.releases) << c.what;
    EXPECT_EQ(stored().status, state::AgentStatus::Exited) << c.what;
    launch->keeper.reset();
  }
}

TEST(KeeperRevival, AKeeperThatNeverAnswersIsStoppedAtTheDeadline) {
  seed({keeper_row("pk", "pi")});
  auto launch = std::make_shared<StandInLaunch>();
  Counted seams;
  seams.launcher = [launch](const LaunchSpec& spec) { return (*launch)(spec); };
  // Each look at the clock is a second later than the one before.
  auto base = std::chrono::steady_clock::now();
  auto ticks = std::make_shared<int>(0);
  seams.clock = [base, ticks] { return base + std::chrono::seconds((*ticks)++); };
  auto out = capture([&] { return revive_with(request(), seams.seams()); });
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.err, "jiv agents resume: pk: the keeper at " + socket_of("pk").string() +
                         " never answered Identify within 10s; see " + (home() / "pk" / "keeper.log").string() + "\n");
  EXPECT_EQ(seams.stops, 1);
  EXPECT_EQ(seams.releases, 1);
}

TEST(KeeperRevival, AChildGoneWithinItsFirstSecondsFailsWithTheLastLogLine) {
  RealKeeper real;
  t::EnvScope brief("FAKE_PI_HOLD_MS", "300");
  seed({keeper_row("pk", "pi")});
  t::write_file(home() / "pk" / "keeper.log", "an earlier keeper's last word\r\n\n");
  Counted seams;
  seams.launcher = launch_keeper;
  seams.sleeper = [](std::chrono::milliseconds d) {
    if (d == kChildCheck)
      wait_socket_down(socket_of("pk"));
    else
      std::this_thread::sleep_for(d);
  };
  auto out = capture([&] { return revive_with(request(), seams.seams()); });
  EXPECT_EQ(out.code, 1);
  const std::string head =
      "jiv agents resume: pk: the pi child exited within 8s; the row is unchanged. Last keeper.log line: ";
  ASSERT_EQ(out.err.rfind(head, 0), 0u) << out.err;
  EXPECT_EQ(out.err, head + last_line(home() / "pk" / "keeper.log") + "\n");
  EXPECT_EQ(stored().status, state::AgentStatus::Exited);
  EXPECT_NE(resume_events().find(R"("reason":"keeper-child-exited")"), std::string::npos);
  EXPECT_EQ(seams.releases, 1);
}

TEST(KeeperRevival, ARowAnotherWriterMadeLiveIsLeftAndTheNewKeeperStopped) {
  RealKeeper real;
  seed({keeper_row("pk", "pi")});
  Counted seams;
  seams.launcher = launch_keeper;
  seams.sleeper = [](std::chrono::milliseconds d) {
    if (d != kChildCheck) return std::this_thread::sleep_for(d);
    auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(), [](state::Registry& r) {
      r.agents[0].status = state::AgentStatus::Live;
      r.agents[0].pid = 1;
    });
    ASSERT_TRUE(done.has_value());
  };
  auto out = capture([&] { return revive_with(request(), seams.seams()); });
  EXPECT_EQ(out.code, 13);
  EXPECT_EQ(out.err,
            "jiv agents resume: pk: the keeper was stopped and the row left as the other writer left it: the row is "
            "already live; the reconcile sweep owns liveness\n");
  ASSERT_EQ(seams.stops, 1);
  EXPECT_EQ(::kill(static_cast<pid_t>(seams.stopped[0].pid), 0), -1);
  auto row = stored();
  EXPECT_EQ(row.pid, 1u);
  EXPECT_EQ(row.messaging_socket_path, std::nullopt);
  EXPECT_EQ(seams.releases, 1);
}

TEST(KeeperRevival, ABlankMessageIsNotSentAndAnUndeliveredOneKeepsTheClaims) {
  RealKeeper real;
  for (const auto& [message, code] : std::vector<std::pair<std::string, int>>{{" \n\t", 0}, {"carry on", 1}}) {
    seed({keeper_row("pk", "pi")});
    Counted seams;
    seams.launcher = launch_keeper;
    seams.sleeper = [](std::chrono::milliseconds d) {
      if (d != kChildCheck) std::this_thread::sleep_for(d);
    };
    Request req = request();
    req.message = message;
    auto out = capture([&] { return revive_with(req, seams.seams()); });
    EXPECT_EQ(out.code, code) << message << out.err;
    if (code == 1) {
      EXPECT_NE(out.err.find("jiv agents resume: revived pk, but the message was not delivered: "), std::string::npos)
          << out.err;
    }
    EXPECT_EQ(seams.releases, 0) << message;
    auto row = stored();
    EXPECT_EQ(row.status, state::AgentStatus::Live);
    if (row.pid) terminate_keeper({*row.pid, row.pid_start_time});
    wait_socket_down(socket_of("pk"));
  }
}

TEST(KeeperRevival, TheChildCommandLineCarriesThePostureAndTheRequestedModel) {
  struct Case {
    const char* harness;
    std::optional<std::string> requested, observed;
    W tail;
  } cases[] = {
      {"agy", "m-requested", "m-observed", {"--dangerously-skip-permissions", "--model", "m-requested"}},
      {"agy", std::nullopt, "m-observed", {"--dangerously-skip-permissions", "--model", "m-observed"}},
      {"agy", std::nullopt, std::nullopt, {"--dangerously-skip-permissions"}},
      {"pi", "m-requested", "m-observed", {}},
  };
  for (const auto& c : cases) {
    auto row = keeper_row("pk", c.harness);
    row.requested_model = c.requested;
    row.model = c.observed;
    seed({row});
    Counted seams;
    auto out = capture([&] { return revive_with(request("pk", c.harness), seams.seams()); });
    EXPECT_EQ(out.code, 1) << c.harness;
    EXPECT_EQ(out.err, "jiv agents resume: pk: failed to launch the keeper on " + socket_of("pk").string() +
                           ": boom; see " + (home() / "pk" / "keeper.log").string() + "\n");
    ASSERT_EQ(seams.specs.size(), 1u);
    const W& argv = seams.specs[0].argv;
    W child(std::find(argv.begin(), argv.end(), "--") + 1, argv.end());
    W want = request().resume_argv;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(child, want) << c.harness;
    EXPECT_EQ(seams.releases, 1);
  }
}

TEST(KeeperRevival, ARowNoLongerRegisteredOrAPostureRefusedEndsWith13) {
  seed({keeper_row("other", "pi")});
  Counted seams;
  auto gone = capture([&] { return revive_with(request(), seams.seams()); });
  EXPECT_EQ(gone.code, 13);
  EXPECT_EQ(gone.err, "jiv agents resume: row pk is no longer in the registry\n");
  EXPECT_EQ(seams.releases, 0);
  auto row = keeper_row("pk", "pi");
  row.requested_permission_mode = "no-such-mode";
  seed({row});
  auto refused = capture([&] { return revive_with(request(), seams.seams()); });
  EXPECT_EQ(refused.code, 13);
  EXPECT_EQ(refused.err.rfind("jiv agents resume: pk: ", 0), 0u) << refused.err;
  EXPECT_EQ(seams.launches, 0);
  EXPECT_EQ(seams.releases, 1);
}

// The keeper processes serving `sock`, from the process table.
int keepers_on(const fs::path& sock) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmdline = t::read_file(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("--keeper --sock " + sock.string() + " ") != std::string::npos) ++n;
  }
  return n;
}

TEST(KeeperRevival, TwoResumesOfOneRowAtOnceReviveOneKeeper) {
  RealKeeper real;
  seed({keeper_row("pk", "pi")});
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      fs::path out = t::tree() / ("resume-" + std::to_string(i) + ".out");
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      Seams s = Seams::production();
      s.release = [](const Request&) {};
      int code = revive_with(request(), s);
      std::fflush(nullptr);
      ::_exit(code);
    }
    children.push_back(pid);
  }
  std::string outs;
  for (pid_t pid : children) {
    int status = wait_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < 2; ++i) outs += t::read_file(t::tree() / ("resume-" + std::to_string(i) + ".out"));
  EXPECT_NE(outs.find("is live on its keeper " + socket_of("pk").string() + " (keeper pid"), std::string::npos) << outs;
  EXPECT_TRUE(outs.find("is already live on its keeper at") != std::string::npos ||
              outs.find("(a concurrent resume revived it)") != std::string::npos)
      << outs;
  EXPECT_EQ(keepers_on(socket_of("pk")), 1);
  auto row = stored();
  if (row.pid) terminate_keeper({*row.pid, row.pid_start_time});
}

}  // namespace
}  // namespace jiv::keeper_revival
