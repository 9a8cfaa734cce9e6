// `jiv-agents stop` through a real daemon against the stand-ins: each lane's
// answer, the registry row it leaves, the journal and the claims it frees. The
// Claude lane runs against the claude stand-in's supervisor, with and without
// worker processes it can capture.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claude_supervisor.h"
#include "daemon_support.h"
#include "registry/rm_tombstone/rm_tombstone.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using claude_support::daemon_dir;
using claude_support::fixture_claude;
using claude_support::Supervisor;
using daemon_support::agents_home;
using daemon_support::events_of;
using json_text::Json;

RunOptions opts() {
  RunOptions o = daemon_support::daemon_env();
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                        "CLAUDECODE", "JIV_BIN", "JIV_PY", "JIV_AGENT_SELF", "CLAUDE_CONFIG_DIR", "JIV_NODE"})
    o.env[v] = std::nullopt;
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["JIV_SPAWN_GATE"] = "0";
  o.env["JIV_TEST_HERMETIC"] = "1";
  o.env["JIV_AGENTS_NO_STARTUP_RECONCILE"] = "1";
  o.env["JIV_CLAUDE_BIN"] = fixture_claude().string();
  o.env["JIV_CLAUDE_DAEMON_DIR"] = daemon_dir().string();
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  // The mux stand-in: every pane read says the pane is gone.
  o.env["JIV_BIN"] = (tree() / "bin" / "jiv-mux").string();
  o.cwd = tree();
  return o;
}

void knob(const std::string& name, const std::string& value) { write_file(tree() / "fake" / "knobs" / name, value); }

ProcResult agents(std::vector<std::string> args) {
  args.insert(args.begin(), bin("jiv-agents").string());
  return run(args, opts());
}

state::Registry registry() {
  auto reg = state::load_registry(agents_home() / "registry.json");
  EXPECT_TRUE(reg.has_value());
  return reg ? *reg : state::Registry{};
}

// A row as stored now; a missing row throws, which fails the test instead of
// crashing it.
state::RegistryEntry row_of(const std::string& name) {
  auto reg = registry();
  const auto* row = reg.find(name);
  if (!row) throw std::runtime_error("no registry row " + name);
  return *row;
}

state::RegistryEntry base_row(const std::string& name, const std::string& harness, const std::string& sid) {
  state::RegistryEntry r;
  r.name = name;
  r.harness = harness;
  r.harness_session_id = sid;
  r.cwd = tree().string();
  r.status = state::AgentStatus::Live;
  r.created_at = "2026-01-01T00:00:00Z";
  return r;
}

void put_rows(const std::vector<state::RegistryEntry>& rows) {
  ASSERT_OK(state::update_registry(agents_home() / "registry.json", [&](state::Registry& reg) {
    for (const auto& r : rows) reg.agents.push_back(r);
  }));
}

std::vector<Json> claude_calls(const std::string& verb) {
  std::vector<Json> out;
  std::ifstream in(tree() / "fake" / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto v = json_text::parse(line);
    if (v && !(*v)["argv"].empty() && (*v)["argv"][0] == verb) out.push_back(*v);
  }
  return out;
}

// The answer the daemon gave, as the agent journal recorded it is not enough:
// the stop's own event data by type.
std::vector<Json> data_of(const std::string& type) {
  std::vector<Json> out;
  for (auto& e : events_of(type)) out.push_back(e["data"]);
  return out;
}

bool alive(pid_t pid) { return daemon_support::alive(pid); }

// The daemon's own sweeps may judge a test's rows by their hosts meanwhile, so a
// refused stop is told by what only a stop writes: the row's stop record.
struct StopTest : ::testing::Test {
  daemon_support::DaemonReaper reaper;
  void SetUp() override {
    fs::path mux = tree() / "bin" / "jiv-mux";
    write_file(mux, "#!/bin/sh\necho 'no such pane' >&2\nexit 1\n");
    fs::permissions(mux, fs::perms::owner_all);
    // The daemon starts with the stand-ins' settings, which its own children inherit.
    auto r = run({bin("jiv-agents").string(), "list", "--json", "--no-discovered"}, opts());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

TEST_F(StopTest, RefusalsNameTheFixAndTouchNothing) {
  auto pane = base_row("p1", "codex", "s-p1");
  pane.mux = state::MuxRef{"main", 4};
  auto exited = base_row("x1", "codex", "s-x1");
  exited.status = state::AgentStatus::Exited;
  exited.exited_at = "2026-01-02T00:00:00Z";
  exited.mux = state::MuxRef{"main", 5};
  exited.short_id = "";
  auto odd = base_row("c9", "claude", "s-c9");
  odd.short_id = "--help";  // a row writer's id that would reach claude as an option
  put_rows({pane, exited, odd});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"stop", "nobody"},
       2,
       "",
       "jiv-agents: no agent matching 'nobody'; accepted forms: name, canonical handle, transport short id, or full "
       "session id\n"},
      {{"stop", "p1"},
       2,
       "",
       "jiv-agents: agent p1 is a pane worker; `stop` reaches no pane. Its pane main:4 is already gone, but the stop "
       "cannot be proven: pane row carries no verified pid; no codex rollout located for session s-p1; the pid "
       "evidence alone does not prove the harness session stopped. `jiv agents rm p1` refuses on that same reading "
       "until it changes.\n"},
      {{"stop", "c9"},
       13,
       "",
       "jiv-agents: agent c9 has a stop id \"--help\" that cannot be passed to `claude stop`; the row is left as it "
       "is\n"},
      // An exited row answers as exited before the pane check.
      {{"stop", "x1"}, 0, "stopped: x1 ()\n", ""},
  };
  for (const auto& c : cases) {
    auto r = agents(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  auto reg = registry();
  EXPECT_EQ(reg.find("p1")->stop, std::nullopt);
  EXPECT_TRUE(events_of("agent_stopped").empty());
  EXPECT_TRUE(events_of("agent_stop_refused").empty());
  EXPECT_TRUE(claude_calls("stop").empty());
}

TEST_F(StopTest, NoLaneStopsNothingAndSaysSo) {
  auto g = base_row("g1", "gemini", "s-g1");
  put_rows({g});
  auto r = agents({"stop", "g1"});
  EXPECT_EQ(r.out, "nothing stopped: g1 has no stop lane (harness gemini)\n");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(row_of("g1").stop, std::nullopt);
  EXPECT_TRUE(events_of("agent_stopped").empty());
  EXPECT_TRUE(events_of("agent_stop_claims_released").empty());
}

TEST_F(StopTest, WorkerLaneMarksTheRowAndReleasesTheSessionsClaims) {
  auto w = base_row("w1", "opencode", "s-w1");
  w.short_id = "ab12";
  put_rows({w});
  // A claim the session holds in the machine-wide directory.
  auto dir = claims_root::global_claims_dir();
  ASSERT_TRUE(dir.has_value());
  fs::create_directories(*dir);
  auto conn = claim_store::open_directory(*dir);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  claims::ClaimRecord c;
  c.schema_version = 2;
  c.key = "node:42";
  c.holder = "session:s-w1";
  c.acquired_at = 1000;
  c.host = "here";
  c.pid_unavailable = true;
  c.expires_at = 4'000'000'000'000;
  ASSERT_TRUE(claim_store::insert_record(*conn, c).has_value());

  auto r = agents({"stop", "w1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The line names the claim the stop released.
  EXPECT_EQ(r.out, "stopped: w1 (ab12); released 1 claim(s)\n");
  auto reg = registry();
  auto row = reg.find("w1");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->status, state::AgentStatus::Exited);
  ASSERT_TRUE(row->exited_at.has_value());
  ASSERT_TRUE(row->stop.has_value());
  EXPECT_EQ(row->stop->by, "stop-verb");
  EXPECT_EQ(row->stop->reason, std::nullopt);
  EXPECT_EQ(data_of("agent_stopped"), (std::vector<Json>{Json{{"name", "w1"}}}));
  auto released = data_of("agent_stop_claims_released");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]["session_id"], "s-w1");
  EXPECT_EQ(released[0]["verb"], "stop");
  ASSERT_EQ(released[0]["released"].size(), 1u);
  EXPECT_EQ(released[0]["released"][0]["key"], "node:42");
  auto wake = json_text::parse(read_file(agents_home() / "wake_names.json"));
  ASSERT_TRUE(wake && wake->is_array() && wake->size() == 1);
  EXPECT_EQ((*wake)[0]["session_id"], "s-w1");
  EXPECT_EQ((*wake)[0]["name"], "w1");
  // Again: already exited, nothing more journaled.
  auto again = agents({"stop", "w1"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(data_of("agent_stopped").size(), 1u);
}

TEST_F(StopTest, ATombstoneNeverStopsTheNewAgentThatTookItsName) {
  // w1 was removed (its session s-old left a tombstone), then a new w1 was made.
  ASSERT_OK(rm_tombstone::record(agents_home(), "opencode", "s-old", "old1", "w1", tree().string(), ""));
  auto fresh = base_row("w1", "opencode", "s-new");
  fresh.short_id = "new1";
  fresh.created_at = "2026-02-01T00:00:00Z";
  put_rows({fresh});
  // The removed session's short id still reaches its (gone) worker ...
  auto old = agents({"stop", "old1"});
  EXPECT_EQ(old.exit_code, 0) << old.err;
  EXPECT_EQ(old.out, "stopped: old1 (old1)\n");
  // ... but the new w1 is untouched.
  EXPECT_EQ(row_of("w1").stop, std::nullopt);
  // The name is the new agent's.
  auto now = agents({"stop", "w1"});
  EXPECT_EQ(now.out, "stopped: w1 (new1)\n");
  EXPECT_EQ(row_of("w1").status, state::AgentStatus::Exited);
}

TEST_F(StopTest, KeeperLaneSendsTheEndChildFrame) {
  fs::path sock = tree() / "mux" / "threads" / "k1.sock";
  fs::create_directories(sock.parent_path());
  // Close-on-exec, so the client started below does not hold the keeper's listener open.
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  std::string frame;
  std::thread keeper([&] {
    int c = ::accept(l, nullptr, nullptr);
    char buf[8];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n > 0) frame.assign(buf, static_cast<size_t>(n));
    ::close(c);
    ::close(l);
  });
  auto k = base_row("k1", "codex", "s-k1");
  k.host_mode = "interactive";
  k.short_id = "k1k1";  // a short id does not send it to a stream worker
  k.messaging_socket_path = sock.string();
  put_rows({k});
  auto r = agents({"stop", "k1"});
  keeper.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(frame, std::string("\x03\0\0\0\0", 5));
  auto reg = registry();
  auto row = reg.find("k1");
  EXPECT_EQ(row->status, state::AgentStatus::Exited);
  EXPECT_EQ(row->stop->reason, "keeper-thread");
  EXPECT_EQ(data_of("agent_stopped"), (std::vector<Json>{Json{{"name", "k1"}, {"backend", "keeper-thread"}}}));
}

// A listener that accepts and never goes away: a host that does not end.
int stubborn_listener(const fs::path& sock) {
  fs::create_directories(sock.parent_path());
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(l, 64) != 0) return -1;
  return l;
}

TEST_F(StopTest, HostsThatStayUpAreNotConfirmedAndTheRowsStayLive) {
  int keeper = stubborn_listener(tree() / "mux" / "threads" / "k2.sock");
  int worker = stubborn_listener(agents_home() / "wk22" / "worker.sock");
  ASSERT_GE(keeper, 0);
  ASSERT_GE(worker, 0);
  auto k = base_row("k2", "codex", "s-k2");
  k.messaging_socket_path = (tree() / "mux" / "threads" / "k2.sock").string();
  auto w = base_row("w2", "opencode", "s-w2");
  w.short_id = "wk22";  // no pid recorded: nothing may be signalled
  put_rows({k, w});
  // The worker hangs up on every request without answering, and stays.
  ::fcntl(worker, F_SETFL, O_NONBLOCK);
  std::atomic<bool> done{false};
  std::thread hangs_up([&] {
    while (!done) {
      int c = ::accept4(worker, nullptr, nullptr, SOCK_NONBLOCK);
      if (c >= 0)
        ::close(c);
      else
        ::usleep(5000);
    }
  });
  auto kr = agents({"stop", "k2"});
  EXPECT_NE(kr.exit_code, 0);
  EXPECT_EQ(kr.err, "jiv-agents: agent k2: keeper did not confirm shutdown; it may still be running\n");
  auto wr = agents({"stop", "w2"});
  EXPECT_NE(wr.exit_code, 0);
  EXPECT_EQ(wr.err, "jiv-agents: agent w2: worker did not confirm shutdown; it may still be running\n");
  auto reg = registry();
  EXPECT_EQ(reg.find("k2")->stop, std::nullopt);
  EXPECT_EQ(reg.find("w2")->stop, std::nullopt);
  // The keeper's refusal is journaled; the worker's is only answered.
  EXPECT_EQ(data_of("agent_stop_refused"), (std::vector<Json>{Json{{"name", "k2"}, {"backend", "keeper-thread"}}}));
  EXPECT_TRUE(events_of("agent_stopped").empty());
  EXPECT_TRUE(fs::exists(agents_home() / "wk22" / "worker.sock"));
  done = true;
  hangs_up.join();
  ::close(keeper);
  ::close(worker);
}

TEST_F(StopTest, CodexThreadNotHostedHereIsRefusedAndKeptLive) {
  auto t = base_row("cx", "codex", "019a0000-0000-7000-8000-000000000001");
  t.host_mode = "interactive";
  put_rows({t});
  auto r = agents({"stop", "cx"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("stop refused: cx is still running (thread not hosted here and the re-attach refused: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(row_of("cx").stop, std::nullopt);
  auto refused = data_of("agent_stop_refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["backend"], "codex-thread");
  EXPECT_TRUE(events_of("agent_stopped").empty());
}

// A background Claude agent spawned through jiv-agents against the stand-in's supervisor.
std::string spawn_claude(const std::string& name) {
  auto r = agents({"spawn", name, "-H", "claude", "--substrate", "thread", "--here", "work"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto reg = registry();
  auto row = reg.find(name);
  return row ? row->short_id : "";
}

std::vector<pid_t> worker_pids(const std::string& short_id) {
  auto roster = json_text::parse(read_file(daemon_dir() / "roster.json"));
  std::vector<pid_t> out;
  if (!roster) return out;
  for (auto& [k, w] : (*roster)["workers"].items())
    if (w["sessionId"].get<std::string>().rfind(short_id, 0) == 0) out.push_back(w["pid"].get<pid_t>());
  return out;
}

TEST_F(StopTest, ClaudeWithoutACaptureTrustsASuccessfulClaudeStop) {
  Supervisor sup;
  std::string id = spawn_claude("c1");
  ASSERT_EQ(id.size(), 8u);
  // The stand-in lists its supervisor's pid for every worker: nothing can be captured.
  auto r = agents({"stop", "c1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "stopped: c1 (" + id + ")\n");
  auto stops = claude_calls("stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["argv"], (Json::array({"stop", id})));
  auto reg = registry();
  auto row = reg.find("c1");
  EXPECT_EQ(row->status, state::AgentStatus::Exited);
  ASSERT_TRUE(row->stop.has_value());
  EXPECT_EQ(row->stop->reason, "claude");
  EXPECT_EQ(data_of("agent_stopped"), (std::vector<Json>{Json{{"name", "c1"}, {"backend", "claude"}}}));
}

TEST_F(StopTest, ClaudeStopFailureWithoutACaptureLeavesTheRowLive) {
  Supervisor sup;
  std::string id = spawn_claude("c2");
  knob("FAKE_CLAUDE_STOP_FAIL", "supervisor busy");
  auto r = agents({"stop", "c2"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "jiv-agents: claude stop " + id + " failed: supervisor busy\n");
  EXPECT_EQ(row_of("c2").stop, std::nullopt);
  EXPECT_TRUE(events_of("agent_stopped").empty());
}

TEST_F(StopTest, ClaudeCapturedProcessesDecideTheStop) {
  knob("FAKE_CLAUDE_WORKER_PROCS", "1");
  Supervisor sup;
  std::string a = spawn_claude("c3");
  std::string b = spawn_claude("c4");
  auto pa = worker_pids(a), pb = worker_pids(b);
  ASSERT_EQ(pa.size(), 1u);
  ASSERT_EQ(pb.size(), 1u);

  // `claude stop` ends the worker itself: no signal of ours was needed.
  auto r = agents({"stop", "c3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(alive(pa[0]));
  auto ev = data_of("agent_stopped");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["stopped_by"], "shellout");
  ASSERT_EQ(ev[0]["pids"].size(), 2u);  // the worker and its child
  EXPECT_EQ(ev[0]["pids"][0], pa[0]);

  // `claude stop` fails and leaves the process: the daemon ends the captured processes itself.
  knob("FAKE_CLAUDE_STOP_FAIL", "refused");
  auto s = agents({"stop", "c4"});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_FALSE(alive(pb[0]));
  ev = data_of("agent_stopped");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]["stopped_by"], "pid");
  EXPECT_EQ(row_of("c4").status, state::AgentStatus::Exited);
}

}  // namespace
}  // namespace jiv::testing
