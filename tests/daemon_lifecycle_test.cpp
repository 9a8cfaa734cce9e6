// The daemon as its clients meet it: lazy start, a single instance under a
// burst of first calls, the refusals of its entry, its socket's permissions and
// the journaled start and exits.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <future>

#include "base/testkit/result_assert.h"
#include "daemon_support.h"
#include "home/paths/paths_daemon.h"
#include "journal/events/events.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using namespace std::chrono_literals;

ProcResult agents(std::vector<std::string> args, RunOptions o = daemon_env()) {
  args.insert(args.begin(), bin("jiv-agents").string());
  return run(args, o);
}

ProcResult daemon_prog(std::vector<std::string> args, RunOptions o = daemon_env()) {
  args.insert(args.begin(), bin("jiv-agents-daemon").string());
  return run(args, o);
}

TEST(DaemonLifecycle, ListLazilyStartsTheDaemonOnceAndReusesIt) {
  DaemonReaper reaper;
  auto first = agents({"list", "--json", "--no-discovered"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("(lazy-starting daemon)"), std::string::npos);
  auto doc = json_text::parse(first.out);
  ASSERT_TRUE(doc) << first.out;
  EXPECT_EQ((*doc)["count"], 0);
  EXPECT_EQ((*doc)["agents"], Json::array());
  EXPECT_EQ((*doc)["schema_version"], 7);
  auto pid = lock_pid();
  ASSERT_TRUE(pid && alive(*pid));

  auto second = agents({"list", "--json", "--no-discovered"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err.find("lazy-starting"), std::string::npos) << second.err;
  EXPECT_EQ(lock_pid(), pid);
  EXPECT_EQ(events_of("daemon_started").size(), 1u);
}

TEST(DaemonLifecycle, TwentyConcurrentFirstCallsLeaveExactlyOneDaemon) {
  DaemonReaper reaper;
  std::vector<std::future<ProcResult>> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back(std::async(std::launch::async, [] { return agents({"list", "--json", "--no-discovered"}); }));
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto doc = json_text::parse(r.out);
    ASSERT_TRUE(doc) << r.out << r.err;
    EXPECT_EQ((*doc)["count"], 0);
  }
  EXPECT_EQ(events_of("daemon_started").size(), 1u);
  auto pid = lock_pid();
  ASSERT_TRUE(pid && alive(*pid));
  // Every loser of the lock race has exited: only the holder runs for this home.
  // Every loser of the lock race exits within its lock tries (375 ms); then only
  // the holder runs for this home.
  auto daemons = [] {
    int n = 0;
    for (auto& p : fs::directory_iterator("/proc")) {
      std::error_code ec;
      auto exe = fs::read_symlink(p.path() / "exe", ec);
      if (ec || exe.filename() != "jiv-agents-daemon") continue;
      pid_t pid = static_cast<pid_t>(std::atoi(p.path().filename().c_str()));
      std::ifstream env(p.path() / "environ", std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(env)), {});
      if (all.find("JIV_AGENTS_HOME=" + agents_home().string() + std::string(1, '\0')) != std::string::npos &&
          alive(pid))
        ++n;
    }
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return daemons() == 1; }, 30s)) << daemons() << " daemons";
}

TEST(DaemonLifecycle, RefusesAHomeThatDisagreesWithTheAgentsHome) {
  fs::create_directories(tree() / "elsewhere");
  auto r = daemon_prog({"--home", (tree() / "elsewhere").string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(
      r.err.find("jiv-agents-daemon: --home " + (tree() / "elsewhere").string() + " disagrees with JIV_AGENTS_HOME"),
      std::string::npos)
      << r.err;
  auto empty = daemon_prog({"--home="});
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_FALSE(fs::exists(sock_path()));
}

TEST(DaemonLifecycle, RefusesAnIncompleteOrDeadOwnerLease) {
  auto o = daemon_env();
  o.env["JIV_OWNER_SESSION"] = "s1";
  auto r = daemon_prog({"--home", agents_home().string()}, o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("jiv-agents-daemon: refusing incomplete JIV_OWNER_* lease"), std::string::npos) << r.err;

  // A lease naming a process that has already exited.
  pid_t child = fork();
  if (child == 0) _exit(0);
  auto birth = process_proof::process_start_time(static_cast<uint32_t>(child)).value_or(1);
  waitpid(child, nullptr, 0);
  auto dead = daemon_env();
  dead.env["JIV_OWNER_PID"] = std::to_string(child);
  dead.env["JIV_OWNER_BIRTH"] = std::to_string(birth);
  dead.env["JIV_OWNER_SESSION"] = "s1";
  auto d = daemon_prog({"--home", agents_home().string()}, dead);
  EXPECT_EQ(d.exit_code, 3);
  EXPECT_NE(d.err.find("is not alive; refusing to start"), std::string::npos) << d.err;
  EXPECT_FALSE(fs::exists(sock_path()));
}

TEST(DaemonLifecycle, AnUnreadableRegistryStopsTheStartWithTheRegistrysOwnError) {
  fs::create_directories(agents_home());
  // A home the role migration has already been through: the registry's own
  // reader is the one that meets the broken file.
  for (const char* marker : {"role-vocabulary-v2.done", "role-registry-table-v1.done"})
    for (const auto& root : {agents_home(), agents_home().parent_path()})
      write_file(root / "migrations" / marker, "1\n");
  write_file(agents_home() / "registry.json", "not json");
  auto r = daemon_prog({"--home", agents_home().string()}, daemon_env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("jiv-agents-daemon: state: state json error: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(sock_path()));
}

TEST(DaemonLifecycle, ADirectoryWhereTheSocketOrItsLockGoesIsNamedAtStartUp) {
  DaemonReaper reaper;
  struct Case {
    fs::path in_the_way;
    std::string refusal;
  } cases[] = {
      {sock_path(), "io: cannot bind " + sock_path().string() +
                        ": a directory is in the way; remove it or move it aside, then start the daemon again"},
      {agents_home() / "supervisor.sock.lock",
       "io: " + (agents_home() / "supervisor.sock.lock").string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.in_the_way / "kept");
    auto direct = daemon_prog({});
    EXPECT_EQ(direct.exit_code, 1);
    EXPECT_EQ(direct.err, "jiv-agents-daemon: " + c.refusal + "\n");
    // The client that starts it lazily passes the reason on.
    auto r = agents({"list", "--json", "--no-discovered"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("daemon exited during startup with status exit status: 1 - daemon stderr: "
                         "jiv-agents-daemon: " +
                         c.refusal),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_directory(c.in_the_way / "kept"));
    EXPECT_TRUE(events_of("daemon_started").empty());
    fs::remove_all(c.in_the_way);
    fs::remove(agents_home() / "supervisor.sock.lock");  // the next case may want its place
  }
}

TEST(DaemonLifecycle, ASecondDaemonExitsAtOnceAndTheFirstKeepsAnswering) {
  DaemonReaper reaper;
  pid_t first = start_daemon();
  // It leaves by itself (a run past its limit is killed and fails) while the
  // first still holds the lock, so it did not wait for the first to end.
  auto second = daemon_prog({"--home", agents_home().string()});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(lock_pid(), first);
  EXPECT_TRUE(alive(first));
  auto again = agents({"status", "--json"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(events_of("daemon_started").size(), 1u);
}

TEST(DaemonLifecycle, SocketIsOwnerOnlyInsideAnOwnerOnlyHome) {
  DaemonReaper reaper;
  fs::create_directories(agents_home());
  ::chmod(agents_home().c_str(), 0755);
  start_daemon();
  struct stat st {};
  ASSERT_EQ(::stat(sock_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(agents_home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream lock(agents_home() / "supervisor.sock.lock");
  std::string pid_field, start_field;
  lock >> pid_field >> start_field;
  EXPECT_EQ(pid_field, std::to_string(*lock_pid()));
  EXPECT_FALSE(start_field.empty());
}

TEST(DaemonLifecycle, SigtermJournalsTheExitAndRemovesTheSocket) {
  DaemonReaper reaper;
  pid_t pid = start_daemon();
  auto started = events_of("daemon_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["source"], "daemon");
  EXPECT_EQ(started[0]["data"]["pid"], pid);
  EXPECT_EQ(started[0]["data"]["version"], "0.4.1-rc.2");
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(wait_for([&] { return !alive(pid); }, kExitBound));
  auto exited = events_of("daemon_exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["data"], (Json{{"clean", true}, {"reason", "sigterm"}}));
  EXPECT_EQ(events_of("daemon_shutting_down").at(0)["data"]["reason"], "sigterm");
  EXPECT_FALSE(fs::exists(sock_path()));
}

// Every signal whose default action ends a process: none may end the daemon
// without its exit journaled and its socket removed.
TEST(DaemonLifecycle, EverySignalThatWouldEndItStopsItAsSigtermDoes) {
  DaemonReaper reaper;
  size_t stops = 0;
  for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    pid_t pid = start_daemon_directly(daemon_env());
    ASSERT_GT(pid, 0);
    ::kill(pid, sig);
    ASSERT_TRUE(wait_for([&] { return !alive(pid); }, kExitBound)) << strsignal(sig);
    ++stops;
    auto exited = events_of("daemon_exited");
    ASSERT_EQ(exited.size(), stops) << strsignal(sig);
    EXPECT_EQ(exited.back()["data"], (Json{{"clean", true}, {"reason", "sigterm"}})) << strsignal(sig);
    EXPECT_EQ(events_of("daemon_shutting_down").back()["data"]["reason"], "sigterm") << strsignal(sig);
    EXPECT_FALSE(fs::exists(sock_path())) << strsignal(sig);
  }
}

// Runs the daemon with `sig` already pending (and blocked, as a parent may leave
// it) when it starts: it reaches the daemon before its socket exists.
int run_daemon_with_pending(int sig) {
  auto env = daemon_env();
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (!env.env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (auto& [k, v] : env.env)
    if (v) envs.push_back(k + "=" + *v);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string prog = bin("jiv-agents-daemon").string();
  char* argv[] = {prog.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::kill(::getpid(), sig);  // pending across the exec
    ::execve(prog.c_str(), argv, cenv.data());
    ::_exit(127);
  }
  int status = 0;
  // A hang guard only: the daemon stops on the signal at once, far inside this.
  bool done = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return status;
}

TEST(DaemonLifecycle, AStopSignalBeforeTheSocketExistsIsHandledOnceItDoes) {
  DaemonReaper reaper;
  size_t stops = 0;
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) {
    int status = run_daemon_with_pending(sig);
    ASSERT_TRUE(WIFEXITED(status)) << strsignal(sig) << ": killed by " << strsignal(WTERMSIG(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << strsignal(sig);
    ++stops;
    // It started, served and left: the exit is journaled and the socket removed.
    std::vector<std::string> types;
    for (auto& e : journal()) types.push_back(e["type"]);
    EXPECT_EQ(std::count(types.begin(), types.end(), "daemon_started"), static_cast<long>(stops));
    auto exited = events_of("daemon_exited");
    ASSERT_EQ(exited.size(), stops) << strsignal(sig);
    EXPECT_EQ(exited.back()["data"], (Json{{"clean", true}, {"reason", "sigterm"}}));
    EXPECT_FALSE(fs::exists(sock_path())) << strsignal(sig);
  }
}

TEST(DaemonLifecycle, IdleDaemonRetiresWithinTwoTicks) {
  DaemonReaper reaper;
  pid_t pid = start_daemon_directly(ticking_every(daemon_env(/*idle_secs=*/0), 100));
  ASSERT_TRUE(wait_for([&] { return !alive(pid); }, kExitBound));
  // Only the daemon's own lifecycle events: a tick's work can journal other
  // events in between.
  std::vector<std::string> types;
  for (auto& e : journal()) {
    std::string t = e["type"];
    if (!t.starts_with("daemon_")) continue;
    if (t == "daemon_state") t += ":" + e["data"]["state"].get<std::string>();
    types.push_back(t);
  }
  ASSERT_GE(types.size(), 6u);
  std::vector<std::string> tail(types.end() - 6, types.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"daemon_state:idle_pending_exit", "daemon_idle_pending_exit",
                                            "daemon_state:shutting_down", "daemon_shutting_down", "daemon_state:exited",
                                            "daemon_exited"}));
  EXPECT_EQ(events_of("daemon_exited").at(0)["data"], (Json{{"clean", true}, {"reason", "idle"}}));
}

// A registry row whose worker socket answers: a live agent. The test holds
// that socket, so it counts each time the daemon's quiet-retirement probe asks
// whether the agent lives, which it does once a tick.
struct LiveAgent {
  int listener = -1;
  std::atomic<int> asked{0};
  std::atomic<bool> done{false};
  std::thread answering;

  void start() {
    // The registry lives in graph.db.
    auto registry = agents_home() / "registry.json";
    auto written = state::update_registry(registry, [&](state::Registry& r) {
      state::RegistryEntry e;
      e.name = "live-one";
      e.short_id = "live0001";
      e.cwd = tree().string();
      e.harness = "codex";
      e.status = state::AgentStatus::Busy;
      e.log_path = (tree() / "live-one.log").string();
      r.agents.push_back(e);
    });
    ASSERT_OK(written);
    auto sock = paths::worker_sock(paths::AgentsHome::at(agents_home()), "live0001");
    ASSERT_TRUE(sock);
    fs::create_directories(sock->parent_path());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock->c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 16), 0);
    answering = std::thread([this] {
      while (!done) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) {
          ::close(fd);
          ++asked;
        }
      }
    });
  }
  ~LiveAgent() {
    done = true;
    if (answering.joinable()) answering.join();
    if (listener >= 0) ::close(listener);
  }
};

TEST(DaemonLifecycle, ALiveAgentInTheRegistryKeepsAnIdleDaemonServing) {
  DaemonReaper reaper;
  LiveAgent agent;
  ASSERT_NO_FATAL_FAILURE(agent.start());
  // Every tick is idle: each probe that finds the agent live keeps the daemon,
  // and three of them have each had a tick to retire on.
  pid_t pid = start_daemon_directly(ticking_every(daemon_env(/*idle_secs=*/0), 100));
  bool probed = wait_for([&] { return agent.asked >= 3 || !alive(pid); }, 60s) && agent.asked >= 3;
  ASSERT_TRUE(probed) << agent.asked << " probes";
  EXPECT_TRUE(alive(pid));
  EXPECT_TRUE(events_of("daemon_exited").empty());
  // A daemon of the shared home runs the fleet arms: the worker wake journals
  // its row from its first run.
  ASSERT_EQ(events_of("daemon_fleet_scope").size(), 1u);
  EXPECT_EQ(events_of("daemon_fleet_scope")[0]["data"]["scope"], "shared");
  EXPECT_TRUE(wait_for([&] { return !events_of("control_plane_tick").empty(); }, 60s));
}

// A sandboxed daemon keeps no fleet arms: three ticks and not one arm row.
void expect_a_sandbox_without_arms(const RunOptions& o) {
  DaemonReaper reaper;
  LiveAgent agent;
  ASSERT_NO_FATAL_FAILURE(agent.start());
  pid_t pid = start_daemon_directly(o);
  bool probed = wait_for([&] { return agent.asked >= 3 || !alive(pid); }, 60s) && agent.asked >= 3;
  ASSERT_TRUE(probed) << agent.asked << " probes";
  ASSERT_EQ(events_of("daemon_fleet_scope").size(), 1u);
  EXPECT_EQ(events_of("daemon_fleet_scope")[0]["data"]["scope"], "sandbox");
  EXPECT_TRUE(events_of("control_plane_tick").empty());
}

TEST(DaemonLifecycle, ADaemonOnATestRunLeaseRunsNoFleetArm) {
  auto o = ticking_every(daemon_env(/*idle_secs=*/0), 100);
  o.env["JIV_OWNER_PID"] = o.env["JIV_TEST_OWNER_PID"];
  o.env["JIV_OWNER_BIRTH"] = o.env["JIV_TEST_OWNER_BIRTH"];
  o.env["JIV_OWNER_SESSION"] = "test-run-1";
  expect_a_sandbox_without_arms(o);
}

TEST(DaemonLifecycle, ADaemonOfAHomeThatIsNotTheSharedOneRunsNoFleetArm) {
  auto o = ticking_every(daemon_env(/*idle_secs=*/0), 100);
  fs::create_directories(tree() / "elsewhere");
  o.env["HOME"] = (tree() / "elsewhere").string();
  expect_a_sandbox_without_arms(o);
}

// A registry store that came up without rows the agents journal shows held:
// the daemon's answers carry the one warning line and the client prints it, on
// the lazy first call and on the quick status path; a sound store's answers
// carry nothing.
TEST(DaemonLifecycle, AnswersFromAStoreThatCameUpWithoutItsRowsCarryTheWarning) {
  struct Case {
    const char* what;
    bool reset;
  } cases[] = {{"sound store", false}, {"store without its rows", true}};
  const std::string warning = "jiv agents: registry store " + (tree() / "home/.jiv/db/graph.db").string() +
                              " came up without 1 of the 1 rows the agents journal " +
                              (agents_home() / "events.db").string() + " shows held (reset found ";
  auto lines_but_start = [](const std::string& err) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < err.size()) {
      size_t nl = err.find('\n', at);
      std::string line = err.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (line != "(lazy-starting daemon)") out.push_back(line);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  };
  for (const auto& c : cases) {
    DaemonReaper reaper;
    // The last case's daemon may have left children of its arms writing into
    // the state root (a reconcile, an org read): they go before it is emptied.
    jiv::testing::end_processes_of(tree());
    fs::remove_all(tree() / "home/.jiv");
    events::EventEmitter emitter(agents_home() / "events.jsonl", "daemon");
    ASSERT_TRUE(emitter.emit("agent_spawned", Json{{"name", "gone"}, {"harness_session_id", "s-gone"}}));
    if (!c.reset) {
      ASSERT_TRUE(emitter.emit("registry_row_removed", Json{{"name", "gone"}, {"harness_session_id", "s-gone"}}));
    }
    auto list = agents({"list", "--json", "--no-discovered"});
    ASSERT_EQ(list.exit_code, 0) << c.what << list.err;
    auto doc = json_text::parse(list.out);
    ASSERT_TRUE(doc) << list.out;
    EXPECT_EQ((*doc)["count"], 0) << c.what;
    auto status = agents({"status", "--json"});
    ASSERT_EQ(status.exit_code, 0) << c.what << status.err;
    ASSERT_TRUE(json_text::parse(status.out)) << status.out;
    for (const auto& err : {list.err, status.err}) {
      auto lines = lines_but_start(err);
      if (!c.reset) {
        EXPECT_TRUE(lines.empty()) << c.what << ": " << err;
        continue;
      }
      ASSERT_EQ(lines.size(), 1u) << err;
      EXPECT_EQ(lines[0].rfind(warning, 0), 0u) << lines[0];
    }
  }
}

TEST(DaemonLifecycle, LostSocketEndsTheDaemonUncleanly) {
  DaemonReaper reaper;
  pid_t pid = start_daemon_directly(ticking_every(daemon_env(), 100));
  fs::remove(sock_path());
  ASSERT_TRUE(wait_for([&] { return !alive(pid); }, kExitBound));
  EXPECT_EQ(events_of("daemon_socket_lost").at(0)["data"]["reason"],
            "socket path no longer resolves to our bound inode");
  EXPECT_EQ(events_of("daemon_exited").at(0)["data"], (Json{{"clean", false}, {"reason", "socket-lost"}}));
}

TEST(DaemonLifecycle, ReplacedBinaryRetiresForDriftOnceQuiet) {
  DaemonReaper reaper;
  // A private copy of the daemon program, so the test can replace it.
  auto copy = tree() / "bin/jiv-agents-daemon";
  fs::create_directories(copy.parent_path());
  fs::copy_file(bin("jiv-agents-daemon"), copy);
  auto o = ticking_every(daemon_env(3600), 100);
  o.env["JIV_AGENTS_DAEMON_BIN"] = copy.string();
  pid_t pid = start_daemon_directly(o, copy);
  ASSERT_GT(pid, 0);
  // A later modification time: a different build on disk.
  fs::last_write_time(copy, fs::last_write_time(copy) + 3s);
  ASSERT_TRUE(wait_for([&] { return !alive(pid); }, 60s));
  auto pending = events_of("daemon_drift_pending_exit");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["data"]["running"], fs::canonical(copy).string());
  EXPECT_EQ(events_of("daemon_exited").at(0)["data"], (Json{{"clean", true}, {"reason", "drift"}}));
}

// The socket is taken away and the stop signal sent at once, while the loop
// checks the socket every millisecond: whichever cause the daemon takes, the
// journal tells that one's story whole, and a lost socket is never a clean exit.
TEST(DaemonLifecycle, ALostSocketAndAStopSignalAtOnceEndTheDaemonWithOneReason) {
  DaemonReaper reaper;
  for (int round = 0; round < 4; ++round) {
    fs::remove_all(agents_home());
    pid_t pid = start_daemon_directly(ticking_every(daemon_env(), 1));
    ASSERT_GT(pid, 0);
    fs::remove(sock_path());
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(wait_for([&] { return !alive(pid); }, kExitBound)) << "round " << round;
    auto shutting = events_of("daemon_shutting_down");
    ASSERT_EQ(shutting.size(), 1u) << "round " << round;
    std::string reason = shutting[0]["data"]["reason"];
    EXPECT_TRUE(reason == "sigterm" || reason == "socket-lost") << reason;
    auto exited = events_of("daemon_exited");
    ASSERT_EQ(exited.size(), 1u) << "round " << round;
    EXPECT_EQ(exited[0]["data"], (Json{{"clean", reason != "socket-lost"}, {"reason", reason}})) << "round " << round;
    EXPECT_EQ(events_of("daemon_socket_lost").size(), reason == "socket-lost" ? 1u : 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace jiv::testing
