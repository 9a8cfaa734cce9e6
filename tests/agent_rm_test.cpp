// `jiv-agents rm` end to end: the client, a lazily started daemon and the
// harness stand-ins. The answers, the registry, the harness's own stores, the
// tombstone, the journal and the reap receipt of each removal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "daemon_support.h"
#include "os/process_proof/process_proof.h"
#include "registry/receipt/receipt.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using daemon_support::agents_home;
using daemon_support::events_of;
using json_text::Json;

const std::string kUuid = "0b5c9e2a-6f1d-4c3e-9a7b-1d2e3f4a5b6c";

fs::path claude_config() { return tree() / "claude-config"; }
fs::path codex_home() { return tree() / "codex"; }

RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) {
  RunOptions o = daemon_support::daemon_env();
  for (const char* v : {"JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "JIV_AGENT_SELF"})
    o.env[v] = std::nullopt;
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["JIV_CLAUDE_BIN"] = fake_bin("claude").string();
  o.env["CLAUDE_CONFIG_DIR"] = claude_config().string();
  o.env["CODEX_HOME"] = codex_home().string();
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  o.cwd = tree();
  for (auto& [k, v] : extra) o.env[k] = v;
  return o;
}

void seed(const state::RegistryEntry& row) {
  ASSERT_OK(
      state::update_registry(agents_home() / "registry.json", [&](state::Registry& r) { r.agents.push_back(row); }));
}

std::vector<std::string> row_names() {
  std::vector<std::string> out;
  EXPECT_TRUE(state::update_registry(agents_home() / "registry.json", [&](state::Registry& r) {
    for (const auto& a : r.agents) out.push_back(a.name);
  }));
  return out;
}

state::RegistryEntry claude_row(state::AgentStatus status) {
  state::RegistryEntry r;
  r.name = "c1";
  r.harness = "claude";
  r.short_id = "ab12cd34";
  r.harness_session_id = kUuid;
  r.status = status;
  r.created_at = "2026-12-19T10:00:00Z";
  r.cwd = tree().string();
  return r;
}

void claude_job(const std::string& state) {
  write_file(claude_config() / "jobs" / "ab12cd34" / "state.json", Json{{"state", state}, {"sessionId", kUuid}}.dump());
}

std::vector<std::string> claude_calls() {
  std::vector<std::string> out;
  std::string log = read_file(tree() / "fake" / "calls.jsonl");
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    auto call = Json::parse(log.substr(at, nl - at));
    const auto& argv = call["argv"];
    std::string words;
    for (size_t i = 0; i < argv.size(); ++i) words += (i > 0 ? " " : "") + argv[i].get<std::string>();
    out.push_back(words);
    at = nl == std::string::npos ? log.size() : nl + 1;
  }
  return out;
}

Json active_surface(const std::string& harness, const std::string& session) {
  auto rc = receipt::read_reap_receipt(receipt::reap_receipt_path_for(agents_home(), harness, session));
  EXPECT_TRUE(rc) << rc.error().message();
  if (!rc) return nullptr;
  for (const auto& e : rc->effects)
    if (e.op == "active-surface") return Json{{"outcome", e.outcome}, {"detail", e.detail ? Json(*e.detail) : Json()}};
  return nullptr;
}

// The mux calls a removal made, without the pane questions the session truth
// asks beside it (whether the pane lives: a wait, then a listing) and the
// backlog drive's status-sink lookup, which run at their own pace.
std::string removal_calls(const fs::path& log) {
  // The removal's own calls are pane reads and kills; the daemon's arms ask
  // the same stand-in other things on their ticks, and the removal's waits and
  // listings are not what these tests count.
  std::istringstream lines(read_file(log));
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("mux pane ")) continue;
    if (line.starts_with("mux pane wait ") && line.ends_with(" --timeout 0")) continue;
    if (line.starts_with("mux pane ls ") && line.ends_with(" --json")) continue;
    out += line + "\n";
  }
  return out;
}

TEST(AgentRm, ALiveClaudeBackgroundRowIsStoppedRemovedAndRecorded) {
  daemon_support::DaemonReaper reaper;
  claude_job("running");
  seed(claude_row(state::AgentStatus::Busy));
  auto r = run({bin("jiv-agents").string(), "rm", "c1", "--json"}, opts());
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The receipt names the Claude side removed and the handle that resumes it.
  EXPECT_EQ(r.out, "removed: c1 (jiv + claude)\nthe claude session record was the resume handle; the transcript "
                   "stays on disk.\nreverse it with: jiv agents adopt " +
                       kUuid + " --cross-project\n");
  EXPECT_TRUE(row_names().empty());
  // Listed, stopped, listed again, removed, and the removal proven by a last listing
  // (each roster read lists every account, so listings come in runs).
  std::vector<std::string> steps;
  for (const auto& c : claude_calls())
    if (steps.empty() || c != steps.back()) steps.push_back(c);
  std::vector<std::string> want = {"agents --json --all", "stop ab12cd34", "agents --json --all", "rm ab12cd34",
                                   "agents --json --all"};
  ASSERT_GE(steps.size(), want.size()) << ::testing::PrintToString(steps);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + static_cast<long>(want.size())), want);
  EXPECT_FALSE(fs::exists(claude_config() / "jobs" / "ab12cd34"));
  auto tombs = Json::parse(read_file(agents_home() / "rm_tombstones.json"));
  ASSERT_EQ(tombs.size(), 1u);
  EXPECT_EQ(tombs[0]["session_id"], kUuid);
  EXPECT_EQ(tombs[0]["short"], "ab12cd34");
  auto removed = events_of("agent_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["data"]["harness_removed"], true);
  EXPECT_EQ(active_surface("claude", kUuid), (Json{{"outcome", "confirmed-removed"}, {"detail", nullptr}}));
}

TEST(AgentRm, AClaudeSessionTheStopDoesNotEndIsRefusedThenForced) {
  daemon_support::DaemonReaper reaper;
  claude_job("running");
  seed(claude_row(state::AgentStatus::Live));
  // The listing keeps showing the job running whatever the stop did.
  auto running = opts({{"FAKE_CLAUDE_AGENTS_JSON", R"({"agents":[{"short_id":"ab12cd34","state":"running"}]})"}});
  auto r = run({bin("jiv-agents").string(), "rm", "c1"}, running);
  EXPECT_EQ(r.exit_code, 18) << r.err;
  EXPECT_NE(r.err.find("agent c1 is still live. rm ran `claude stop`, and its harness row ab12cd34 is still present"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(row_names(), std::vector<std::string>{"c1"});
  EXPECT_FALSE(fs::exists(agents_home() / "rm_tombstones.json"));
  // Forced, the row goes although `claude rm` refuses a running job; the answer says so.
  claude_job("running");
  auto forced = run({bin("jiv-agents").string(), "rm", "c1", "--force", "--json"}, running);
  EXPECT_EQ(forced.exit_code, 21) << forced.err;
  EXPECT_EQ(forced.out,
            "removed: c1 (jiv only; claude row ab12cd34 survives: claude rm exited 1: agent ab12cd34 is still "
            "running; stop it first)\n");
  EXPECT_TRUE(row_names().empty());
}

TEST(AgentRm, CodexAndOpenCodeRowsLeaveTheirHarnessStoresRight) {
  daemon_support::DaemonReaper reaper;
  write_file(codex_home() / "session_index.jsonl", R"({"session_id":"019b-aaaa","thread_name":"x1"})"
                                                   "\n"
                                                   R"({"session_id":"019b-bbbb"})"
                                                   "\n");
  auto row = claude_row(state::AgentStatus::Exited);
  row.name = "x1";
  row.harness = "codex";
  row.short_id = "";
  row.harness_session_id = "019b-aaaa";
  seed(row);
  row.name = "o1";
  row.harness = "opencode";
  row.harness_session_id = "ses_abc123";
  seed(row);
  auto x = run({bin("jiv-agents").string(), "rm", "x1", "--json"}, opts());
  ASSERT_EQ(x.exit_code, 0) << x.err;
  EXPECT_EQ(x.out, "removed: x1 (jiv + codex)\nthe codex session record was the resume handle; the transcript "
                   "stays on disk.\nreverse it with: jiv agents adopt 019b-aaaa --cross-project\n");
  EXPECT_EQ(read_file(codex_home() / "session_index.jsonl"), R"({"session_id":"019b-bbbb"})"
                                                             "\n");
  EXPECT_EQ(active_surface("codex", "019b-aaaa"), (Json{{"outcome", "confirmed-removed"}, {"detail", nullptr}}));
  // No serve of this home is recorded, so there is no archive to mark.
  auto o = run({bin("jiv-agents").string(), "rm", "o1", "--json"}, opts());
  ASSERT_EQ(o.exit_code, 0) << o.err;
  // The OpenCode side is neither removed nor refused: only the registry row went.
  EXPECT_EQ(o.out, "removed: o1\n");
  EXPECT_EQ(active_surface("opencode", "ses_abc123"), (Json{{"outcome", "not-applicable"}, {"detail", nullptr}}));
  EXPECT_TRUE(row_names().empty());
  auto again = run({bin("jiv-agents").string(), "rm", "x1"}, opts());
  EXPECT_EQ(again.exit_code, 13);
  EXPECT_NE(again.err.find("agent x1 not found"), std::string::npos) << again.err;
}

TEST(AgentRm, APaneThatIsAlreadyGoneDoesNotHoldTheRemovalBack) {
  daemon_support::DaemonReaper reaper;
  // The mux of this test knows no pane: every pane verb says so.
  fs::path jiv = tree() / "bin" / "jiv";
  write_file(jiv, "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\necho 'error: no such pane: 3' >&2\nexit 1\n");
  fs::permissions(jiv, fs::perms::owner_all);
  auto row = claude_row(state::AgentStatus::Exited);
  row.name = "x1";
  row.harness = "codex";
  row.short_id = "";
  row.harness_session_id = "019b-cccc";
  row.mux = state::MuxRef{"main", 3};
  seed(row);
  auto r = run({bin("jiv-agents").string(), "rm", "x1", "--json"}, opts({{"JIV_BIN", jiv.string()}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "removed: x1 (jiv; codex row already absent; mux pane already absent)\n");
  EXPECT_TRUE(row_names().empty());
  EXPECT_EQ(removal_calls(tree() / "bin" / "jiv.calls"),
            "mux pane read --server main --lines 1 3\nmux pane kill --server main 3\n");
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A mux that no longer reaches the pane's server: every pane verb says so, and
// lists nothing.
fs::path unreachable_mux() {
  fs::path jiv = tree() / "bin" / "jiv";
  write_file(jiv,
             "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\necho 'cannot reach session main: Connection refused' >&2\n"
             "exit 1\n");
  fs::permissions(jiv, fs::perms::owner_all);
  return jiv;
}

// A pane row the daemon lost track of: its process may run on, out of its sight.
state::RegistryEntry pane_row(const std::string& name, const std::string& session) {
  auto row = claude_row(state::AgentStatus::Orphaned);
  row.name = name;
  row.harness = "codex";
  row.short_id = "";
  row.harness_session_id = session;
  row.substrate = "pane";
  row.mux = state::MuxRef{"main", 3};
  return row;
}

TEST(AgentRm, AForcedRemovalEndsThePaneRowsOwnProcess) {
  daemon_support::DaemonReaper reaper;
  const fs::path jiv = unreachable_mux();
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::optional<uint64_t> start;
  for (int i = 0; i < 100 && !start; ++i) start = process_proof::process_start_time(static_cast<uint32_t>(child));
  ASSERT_TRUE(start);
  auto row = pane_row("p1", "019b-eeee");
  row.pid = static_cast<uint32_t>(child);
  row.pid_start_time = start;
  seed(row);
  auto r = run({bin("jiv-agents").string(), "rm", "p1", "--force", "--json"}, opts({{"JIV_BIN", jiv.string()}}));
  int status = 0;
  const pid_t reaped = ::waitpid(child, &status, WNOHANG);
  if (reaped == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // No pane is found for it, so the removal signals the process itself, on its recorded start time.
  const std::string p = std::to_string(child);
  EXPECT_EQ(r.out, "removed: p1 (jiv + mux; codex row already absent; no live pane hosts pid " + p +
                       " (stored main:3 is stale or re-minted); SIGTERM sent to " + p + "; pid " + p + " gone)\n");
  EXPECT_EQ(r.err.find("may still run"), std::string::npos) << r.err;
  ASSERT_EQ(reaped, child) << "the pane row's process outlived its removal";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(row_names().empty());
}

TEST(AgentRm, APaneRowWhoseProcessCannotBeProvenStoppedSaysItMayStillRun) {
  daemon_support::DaemonReaper reaper;
  const fs::path jiv = unreachable_mux();
  auto row = pane_row("p2", "019b-dddd");
  row.status = state::AgentStatus::Exited;
  row.exited_at = "2026-12-19T11:00:00Z";
  seed(row);
  const std::string why =
      "pane row carries no verified pid; no codex rollout located for session 019b-dddd; the pid evidence alone does "
      "not prove the harness session stopped";
  auto refused = run({bin("jiv-agents").string(), "rm", "p2"}, opts({{"JIV_BIN", jiv.string()}}));
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_TRUE(ends_with(refused.err,
                        "\njiv-agents: agent p2: harness row already absent; registry retained; the "
                        "pane stop did not confirm: " +
                            why + "\n"))
      << refused.err;
  EXPECT_EQ(row_names(), std::vector<std::string>{"p2"});
  auto forced = run({bin("jiv-agents").string(), "rm", "p2", "--force", "--json"}, opts({{"JIV_BIN", jiv.string()}}));
  EXPECT_EQ(forced.exit_code, 21);
  EXPECT_EQ(forced.err,
            "jiv-agents: agent p2 was removed from the registry, but its process may still run in mux pane main:3: " +
                why + "\n");
  // Nothing was proven, so nothing was killed: each removal only probed the pane.
  EXPECT_EQ(removal_calls(jiv.string() + ".calls"),
            "mux pane read --server main --lines 1 3\nmux pane read --server main --lines 1 3\n");
  EXPECT_EQ(forced.out, "removed: p2 (jiv only; codex row already absent; mux pane main:3 survives: " + why + ")\n");
  EXPECT_TRUE(row_names().empty());
}

TEST(AgentRm, AStopAndARemovalAtOnceLeaveOneOutcome) {
  daemon_support::DaemonReaper reaper;
  size_t removals = 0;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "c" + std::to_string(i), id = "ab12cd3" + std::to_string(i);
    const std::string sid = kUuid.substr(0, kUuid.size() - 1) + std::to_string(i);
    write_file(claude_config() / "jobs" / id / "state.json", Json{{"state", "running"}, {"sessionId", sid}}.dump());
    auto row = claude_row(state::AgentStatus::Live);
    row.name = name;
    row.short_id = id;
    row.harness_session_id = sid;
    seed(row);
    auto stop = std::async(std::launch::async, [&] { return run({bin("jiv-agents").string(), "stop", name}, opts()); });
    auto rm = run({bin("jiv-agents").string(), "rm", name, "--json"}, opts());
    auto stopped = stop.get();
    std::vector<std::string> left;
    ASSERT_TRUE(state::update_registry(agents_home() / "registry.json", [&](state::Registry& r) {
      for (const auto& a : r.agents)
        if (a.name == name) left.push_back(std::string(state::status_word(a.status)));
    }));
    auto tombs = Json::parse(read_file(agents_home() / "rm_tombstones.json").empty()
                                 ? "[]"
                                 : read_file(agents_home() / "rm_tombstones.json"));
    if (rm.exit_code == 0) {
      // The removal went through by the row's identity, whatever the stop did first:
      // the row, the job and the tombstone all say removed.
      ++removals;
      EXPECT_TRUE(left.empty()) << stopped.out << stopped.err;
      EXPECT_FALSE(fs::exists(claude_config() / "jobs" / id));
      ASSERT_FALSE(tombs.empty());
      EXPECT_EQ(tombs.back()["session_id"], sid);
    } else {
      // The removal saw the session still listed and refused; the stop then owns
      // the outcome: the row stays, marked exited, and no tombstone speaks of it.
      EXPECT_EQ(rm.exit_code, 18) << rm.err;
      EXPECT_EQ(left, std::vector<std::string>{"exited"}) << stopped.err;
      for (const auto& t : tombs) EXPECT_NE(t["session_id"], sid);
    }
    EXPECT_EQ(events_of("agent_removed").size(), removals);
  }
}

TEST(AgentRm, AnOpenCodeSessionIsArchivedOnItsServe) {
  daemon_support::DaemonReaper reaper;
  fs::path fake = tree() / "fake-opencode";
  // The serves the spawn booted die with the test, whatever it found.
  struct ServeReaper {
    fs::path pids;
    ~ServeReaper() {
      std::ifstream in(pids);
      for (std::string line; std::getline(in, line);)
        if (auto j = json_text::parse(line)) ::kill((*j)["pid"].get<pid_t>(), SIGKILL);
    }
  } serves{fake / "serve-pids.jsonl"};
  auto o = opts({{"PATH", fake_bin("opencode").parent_path().string() + ":/usr/bin:/bin"},
                 {"JIV_SPAWN_GATE", "0"},
                 {"JIV_FAKE_DIR", fake.string()}});
  auto spawned = run({bin("jiv-agents").string(), "spawn", "oc1", "-H", "opencode", "--substrate", "thread", "--here",
                      "look", "around"},
                     o);
  ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
  const std::string sid = Json::parse(spawned.out)["session_id"];
  auto r = run({bin("jiv-agents").string(), "rm", "oc1", "--json"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_TRUE(row_names().empty());
  // The serve took the archive mark and showed it on the read-back.
  EXPECT_EQ(active_surface("opencode", sid), (Json{{"outcome", "confirmed-removed"}, {"detail", nullptr}}));
  std::ifstream reqs(fake / "serve-requests.jsonl");
  bool patched = false;
  for (std::string line; std::getline(reqs, line);) {
    auto j = Json::parse(line);
    if (j["method"] == "PATCH" && j["target"] == "/session/" + sid) patched = true;
  }
  EXPECT_TRUE(patched);
}

}  // namespace
}  // namespace jiv::testing
