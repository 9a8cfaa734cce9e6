#include "daemon/probes/host_probes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/process_proof/process_proof.h"
#include "protocol/keeper_frame/keeper_frame.h"
#include "protocol/wire/protocol.h"
#include "registry/state/update.h"

namespace jiv::daemon {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

int listen_at(const fs::path& p, int backlog = 8) {
  fs::create_directories(p.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
  ::unlink(p.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A child process that serves a socket: accepts, reads what comes, never closes
// the listener by itself. It dies with the test process.
pid_t serving_child(const fs::path& sock, bool ignore_term) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (ignore_term) signal(SIGTERM, SIG_IGN);
    int l = listen_at(sock);
    for (;;) {
      int c = ::accept(l, nullptr, nullptr);
      if (c < 0) continue;
      char buf[256];
      (void)::read(c, buf, sizeof buf);
      ::close(c);
    }
  }
  // Wait until it listens.
  for (int i = 0; i < 400 && socket_down_now(sock); ++i) usleep(5000);
  return pid;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && !process_proof::pid_confirmed_dead(static_cast<uint32_t>(pid)); }

void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

state::RegistryEntry worker_row(const std::string& short_id, std::optional<uint32_t> pid,
                                std::optional<uint64_t> start) {
  state::RegistryEntry row;
  row.name = "w1";
  row.short_id = short_id;
  row.pid = pid;
  row.pid_start_time = start;
  return row;
}

TEST(HostProbes, LaneTests) {
  state::RegistryEntry row;
  row.harness = "codex";
  row.host_mode = "interactive";
  EXPECT_TRUE(is_codex_thread_entry(row));
  row.short_id = "ab12";
  EXPECT_FALSE(is_codex_thread_entry(row));
  row.short_id.clear();
  row.harness = "";
  row.legacy_provider = "codex";
  EXPECT_TRUE(is_codex_thread_entry(row));
  row.mux = state::MuxRef{"s", 1};
  EXPECT_FALSE(is_codex_thread_entry(row));
  row.messaging_socket_path = "/h/mux/threads/w.sock";
  EXPECT_EQ(keeper_thread_sock(row), "/h/mux/threads/w.sock");
  row.messaging_socket_path = "/h/mux/thread/w.sock";
  EXPECT_EQ(keeper_thread_sock(row), std::nullopt);
}

TEST(HostProbes, HarnessIdsThatCouldPassAnOptionAreRefused) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"ab12cd34", true},
      {"0b1c2d3e-aaaa-bbbb-cccc-0123456789ab", true},
      {"ses_01AB.x", true},
      {"", false},
      {"--help", false},
      {"-rf", false},
      {"a b", false},
      {"a\nb", false},
      {"a/b", false},
      {std::string(129, 'a'), false},
      {std::string(128, 'a'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_harness_id(c.id), c.ok) << c.id;
}

TEST(HostProbes, MuxPaneProbeMapsTheReadersExit) {
  fs::path script = t::tree() / "jiv";
  t::write_file(script,
                "#!/bin/sh\necho \"$@\" >> \"$0.args\"\n"
                "case \"$FAKE_PANE\" in\n"
                "  ok) exit 0;;\n"
                "  gone) echo 'No such pane: 7' >&2; exit 1;;\n"
                "  refused) echo 'cannot reach session' >&2; echo 'connection refused'; exit 1;;\n"
                "  *) echo 'cannot reach session' >&2; exit 1;;\n"
                "esac\n");
  fs::permissions(script, fs::perms::owner_all);
  t::EnvScope bin("JIV_BIN", script.string());
  struct Case {
    const char* mode;
    PaneProbe want;
  } cases[] = {{"ok", PaneProbe::present},
               {"gone", PaneProbe::absent},
               {"refused", PaneProbe::absent},
               {"other", PaneProbe::unknown}};
  for (const auto& c : cases) {
    t::EnvScope mode("FAKE_PANE", c.mode);
    EXPECT_EQ(run_mux_pane_probe("sess", 7), c.want) << c.mode;
  }
  EXPECT_NE(t::read_file(t::tree() / "jiv.args").find("mux pane read --server sess --lines 1 7"), std::string::npos);
  t::EnvScope missing("JIV_BIN", (t::tree() / "nothing-here").string());
  EXPECT_EQ(run_mux_pane_probe("sess", 7), PaneProbe::unknown);
}

TEST(HostProbes, OnlyMissingOrRefusingSocketsCountAsDown) {
  fs::path dir = t::tree();
  EXPECT_TRUE(socket_down_now(dir / "missing.sock"));
  // A listener whose process is gone leaves a file that refuses connections.
  int l = listen_at(dir / "stale.sock");
  ASSERT_GE(l, 0);
  EXPECT_FALSE(socket_down_now(dir / "stale.sock"));
  ::close(l);
  EXPECT_TRUE(socket_down_now(dir / "stale.sock"));
  // A path through a regular file fails with ENOTDIR: that proves nothing.
  t::write_file(dir / "plain", "x");
  EXPECT_FALSE(socket_down_now(dir / "plain" / "worker.sock"));
  // A live listener with a full backlog answers EAGAIN: still up.
  int full = listen_at(dir / "full.sock", 0);
  ASSERT_GE(full, 0);
  std::vector<int> pending;
  for (int i = 0; i < 8; ++i) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (dir / "full.sock").c_str(), sizeof(a.sun_path) - 1);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(c);
      break;
    }
    pending.push_back(c);
  }
  EXPECT_FALSE(socket_down_now(dir / "full.sock"));
  int tries = 0;
  EXPECT_FALSE(worker_down_within(dir / "full.sock", std::chrono::milliseconds(0), [&](auto) { ++tries; }));
  EXPECT_EQ(tries, 0);
  for (int c : pending) ::close(c);
  ::close(full);
}

TEST(HostProbes, MissingWorkerSocketIsConfirmedAtOnceWithoutASignal) {
  auto home = paths::AgentsHome::at(t::tree() / "home");
  pid_t bystander = fork();
  if (bystander == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  auto start = process_proof::process_start_time(static_cast<uint32_t>(bystander));
  EXPECT_TRUE(stop_worker_confirmed_for_home(home, worker_row("ab12", static_cast<uint32_t>(bystander), start)));
  EXPECT_TRUE(alive(bystander));
  reap(bystander);
  // A short id that is not one path component reaches no worker.
  EXPECT_FALSE(stop_worker_confirmed_for_home(home, worker_row("../x", std::nullopt, std::nullopt)));
}

TEST(HostProbes, WorkerThatStaysIsSignalledOnlyWhenProvenOurs) {
  auto home = paths::AgentsHome::at(t::tree() / "home");
  fs::path sock = t::tree() / "home" / "ab12" / "worker.sock";
  pid_t worker = serving_child(sock, false);
  ASSERT_FALSE(socket_down_now(sock));
  auto start = process_proof::process_start_time(static_cast<uint32_t>(worker));
  ASSERT_TRUE(start.has_value());
  // No recorded start time, then another start time: never signalled, not confirmed.
  EXPECT_FALSE(stop_worker_confirmed_for_home(home, worker_row("ab12", static_cast<uint32_t>(worker), std::nullopt)));
  EXPECT_FALSE(
      stop_worker_confirmed_for_home(home, worker_row("ab12", static_cast<uint32_t>(worker), *start + 60'000'000)));
  EXPECT_TRUE(alive(worker));
  EXPECT_TRUE(fs::exists(sock));
  // Its own start time: SIGTERM ends it and the socket file goes.
  EXPECT_TRUE(stop_worker_confirmed_for_home(home, worker_row("ab12", static_cast<uint32_t>(worker), start)));
  int status = 0;
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(fs::exists(sock));
}

TEST(HostProbes, WorkerIgnoringTermIsKilled) {
  auto home = paths::AgentsHome::at(t::tree() / "home");
  fs::path sock = t::tree() / "home" / "cd34" / "worker.sock";
  pid_t worker = serving_child(sock, true);
  auto start = process_proof::process_start_time(static_cast<uint32_t>(worker));
  EXPECT_TRUE(stop_worker_confirmed_for_home(home, worker_row("cd34", static_cast<uint32_t>(worker), start)));
  int status = 0;
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(HostProbes, WorkerAnsweringShutdownIsNeverSignalled) {
  auto home = paths::AgentsHome::at(t::tree() / "home");
  // Forked before the listener exists, so the bystander does not hold it open.
  pid_t bystander = fork();
  if (bystander == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  fs::path sock = t::tree() / "home" / "ef56" / "worker.sock";
  int l = listen_at(sock);
  ASSERT_GE(l, 0);
  std::string method;
  std::thread server([&] {
    int c = ::accept(l, nullptr, nullptr);
    auto req = protocol::read_request(c);
    if (req) method = req->method;
    (void)protocol::write_response(c, protocol::Response::ok(1, json_text::Json{{"shutdown", true}}));
    ::close(c);
    ::close(l);
  });
  auto b = static_cast<uint32_t>(bystander);
  EXPECT_TRUE(stop_worker_confirmed_for_home(home, worker_row("ef56", b, process_proof::process_start_time(b))));
  server.join();
  EXPECT_TRUE(alive(bystander));
  reap(bystander);
  EXPECT_EQ(method, "stream.shutdown");
  EXPECT_FALSE(fs::exists(sock));
}

TEST(HostProbes, KeeperRowIsStoppedThroughItsKeeperEvenWithAShortId) {
  auto home = paths::AgentsHome::at(t::tree() / "home");
  fs::path ksock = t::tree() / "mux" / "threads" / "w1.sock";
  int l = listen_at(ksock);
  ASSERT_GE(l, 0);
  std::string got;
  std::thread keeper([&] {
    int c = ::accept(l, nullptr, nullptr);
    char buf[16];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
    ::close(c);
    ::close(l);  // the child is gone: the keeper leaves
  });
  fs::path wsock = t::tree() / "home" / "ab12" / "worker.sock";
  int w = listen_at(wsock);
  auto row = worker_row("ab12", std::nullopt, std::nullopt);
  row.messaging_socket_path = ksock.string();
  EXPECT_TRUE(stop_worker_confirmed_for_home(home, row));
  keeper.join();
  EXPECT_EQ(got, std::string("\x03\0\0\0\0", 5));
  EXPECT_FALSE(fs::exists(ksock));
  EXPECT_FALSE(socket_down_now(wsock));  // the worker socket was never asked
  ::close(w);
}

TEST(HostProbes, StopBySessionStopsOnlyAnUnambiguousRow) {
  auto home = paths::AgentsHome::from_env();
  auto reg = home.registry_json();
  auto a = worker_row("aa11", std::nullopt, std::nullopt);
  a.name = "a";
  a.harness = "opencode";
  a.harness_session_id = "s-1";
  a.cwd = "/w";
  auto b = a;
  b.name = "b";
  b.short_id = "bb22";
  b.harness_session_id = "s-2";
  b.session_id = "s-1";  // answers to s-1 too
  auto c = a;
  c.name = "c";
  c.short_id = "cc33";
  c.harness_session_id = "s-3";
  ASSERT_TRUE(state::update_registry(reg, [&](state::Registry& r) { r.agents = {a, b, c}; }).has_value());
  EXPECT_EQ(stop_session_for_home(home, "s-1"), std::nullopt);
  EXPECT_EQ(stop_session_for_home(home, "s-9"), std::nullopt);
  // No worker socket: its host is confirmed down at once.
  EXPECT_EQ(stop_session_for_home(home, "s-3"), (std::pair<std::string, bool>{"c", true}));
}

TEST(HostProbes, KeeperProbeSkipsOtherFramesUntilInfo) {
  fs::path sock = t::tree() / "k.sock";
  int l = listen_at(sock);
  ASSERT_GE(l, 0);
  std::thread keeper([&] {
    for (int round = 0; round < 2; ++round) {
      int c = ::accept(l, nullptr, nullptr);
      char hello[5];
      (void)::read(c, hello, 5);
      if (round == 0) {
        std::string out = pane_keeper::encode(1, "screen bytes") + pane_keeper::encode(5, R"({"child_pid":42})");
        (void)::write(c, out.data(), out.size());
      } else {
        usleep(400 * 1000);  // says nothing within the read limit
      }
      ::close(c);
    }
  });
  auto answer = probe_keeper_socket(sock, std::chrono::milliseconds(2000));
  EXPECT_EQ(answer.kind, KeeperProbe::Kind::answer);
  EXPECT_EQ(answer.info, (json_text::Json{{"child_pid", 42}}));
  EXPECT_EQ(probe_keeper_socket(sock, std::chrono::milliseconds(100)).kind, KeeperProbe::Kind::silent);
  keeper.join();
  ::close(l);
  EXPECT_EQ(probe_keeper_socket(t::tree() / "none.sock", std::chrono::milliseconds(100)).kind,
            KeeperProbe::Kind::unreachable);
}

}  // namespace
}  // namespace jiv::daemon
