/*
 * Runs the headless Codex follow-up against a fake codex binary and checks exit codes, printed
 * text, the registry row and the journaled events. Lane prepares the environment and seeds rows;
 * its events() reads the journal back, while lane_calls() reads what the fake recorded of its own
 * launches. The tests go from the choice of lane, through one complete turn, to a table of
 * refusals and failed turns and an agent without a row.
 */
#include "drivers/codex_exec/codex_followup.h"

#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::codex_ask;
namespace state = jiv::state;
namespace paths = jiv::paths;

namespace {

using OJson = nlohmann::ordered_json;

// Member order matters: env comes first so that its variables are set before home is read from the
// environment.
struct Lane {
  t::EnvScope env{{{"JIV_CODEX_BIN", t::fake_bin("codex").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"JIV_CODEX_VERSION", "0.150.0"},
                   {"JIV_WORKER_ADD_DIRS", std::nullopt},
                   {"JIV_BIN", (t::tree() / "no-jiv").string()},
                   {"UV_CACHE_DIR", (t::tree() / "no-cache").string()}}};
  paths::AgentsHome home = paths::AgentsHome::from_env();
  fs::path work = t::tree() / "work";
  fs::path log = t::tree() / "logs" / "ana.jsonl";
  Lane() { fs::create_directories(work); }

  // Builds a row that passes the follow-up's checks for session, log and directory, so that a test
  // need only spoil the field it is about. The status starts as Idle, which makes a later change
  // to Live visible. The host mode is not set here, so a "codex" row belongs to the headless lane.
  state::RegistryEntry row(const std::string& name, const std::string& harness) const {
    state::RegistryEntry r;
    r.name = name;
    r.harness = harness;
    r.cwd = work.string();
    r.codex_session_id = "thr-" + name;
    r.harness_session_id = "thr-" + name;
    r.log_path = log.string();
    r.status = state::AgentStatus::Idle;
    return r;
  }
  // Removes rows left by an earlier case, so that "ana" is not found twice.
  void clear() const {
    ASSERT_OK(state::update_registry_void(home.registry_json(), [&](state::Registry& reg) { reg.agents.clear(); }));
  }
  void put(const state::RegistryEntry& r) const {
    ASSERT_OK(
        state::update_registry_void(home.registry_json(), [&](state::Registry& reg) { reg.agents.push_back(r); }));
  }
  // Returns the journal in the order it was written, by rowid. The read-only open does not create
  // the database, so a home without one gives an empty list.
  std::vector<OJson> events() const {
    std::vector<OJson> out;
    sqlite3* c = nullptr;
    if (sqlite3_open_v2((home.path() / "events.db").c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(c, "SELECT line FROM events ORDER BY rowid", -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
          out.push_back(OJson::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))));
      sqlite3_finalize(st);
    }
    // SQLite can hand back a handle even when the open fails, so the close stands outside the
    // success branch; closing a null handle does nothing.
    sqlite3_close(c);
    return out;
  }
};

// One entry for each launch the fake wrote down. A missing file yields an empty list, which is how
// a test shows that Codex was not started.
std::vector<OJson> lane_calls() {
  std::vector<OJson> out;
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(OJson::parse(line));
  return out;
}

}  // namespace

TEST(CodexFollowup, WhichTargetsTheLaneTakes) {
  Lane s;
  auto thread = s.row("th", "codex");
  thread.host_mode = "interactive";
  s.put(thread);
  auto legacy = s.row("old", "");
  legacy.harness = std::nullopt;
  legacy.legacy_provider = "codex";
  // With both session ids gone the ask is still taken, but it is refused with 11 before Codex
  // could start.
  legacy.codex_session_id = std::nullopt;
  legacy.harness_session_id = std::nullopt;
  s.put(legacy);
  s.put(s.row("cl", "claude"));
  ASSERT_OK_AND_ASSIGN(auto reg, state::load_registry(s.home.registry_json()));
  EXPECT_TRUE(is_codex_thread_target(reg, "th"));
  EXPECT_TRUE(is_codex_thread_target(reg, "thr-th"));  // by its full session id
  EXPECT_FALSE(is_codex_thread_target(reg, "old"));
  EXPECT_FALSE(is_codex_thread_target(reg, "nobody"));

  // The code is compared only for cases the lane takes; for a declined one it has no meaning.
  struct Case {
    const char* target;
    OJson params;
    bool taken;
    int code;
  } cases[] = {
      {"nobody", OJson::object(), false, 0},
      {"nobody", {{"provider", "codex"}, {"message", "hi"}}, true, 16},
      {"th", {{"message", "hi"}}, false, 0},
      {"cl", {{"message", "hi"}}, false, 0},
      {"th", {{"provider", "claude"}}, true, 2},
      // An empty harness falls back to the legacy provider; this row cannot be followed up.
      {"old", {{"message", "hi"}}, true, 11},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto [taken, code] = maybe_run_codex_ask(s.home, c.params, c.target);
    // The captured refusal text is shown with a mismatched exit code, so a failing case explains
    // itself.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(taken, c.taken) << c.target << " " << c.params.dump();
    if (c.taken) {
      EXPECT_EQ(code, c.code) << err;
    }
  }
  // Each case is either declined or refused before the resume, so the fake must not have been
  // launched at all.
  EXPECT_TRUE(lane_calls().empty());
}

TEST(CodexFollowup, AFollowUpTurnEndToEnd) {
  Lane s;
  auto r = s.row("ana", "codex");
  r.effort = "high";
  s.put(r);
  ::testing::internal::CaptureStdout();
  // The target is the session id, while the lock, events and registry update must use the name
  // "ana". The timeout "soon" is not a number, so the default applies instead of an error.
  auto [taken, code] = maybe_run_codex_ask(
      s.home, OJson{{"message", "status?"}, {"from_name", "boss"}, {"timeout", "soon"}, {"yolo", true}}, "thr-ana");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(taken);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(out, "done");  // printed as it came, without a newline of its own
  auto c = lane_calls();
  ASSERT_EQ(c.size(), 1u);
  // The row's effort becomes a -c override ahead of the subcommand. The sender is placed above the
  // message with a blank line between, and "--" ends the options, so a message that begins with a
  // dash is not read as a flag.
  EXPECT_EQ(c[0]["argv"], OJson({"-c", "model_reasoning_effort=high", "exec", "resume", "thr-ana", "--json",
                                 "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox",
                                 "--dangerously-bypass-hook-trust", "--", "[from: boss]\n\nstatus?"}));
  // A process sees its working directory with symbolic links resolved, so the expected path is
  // resolved as well.
  EXPECT_EQ(c[0]["cwd"], fs::canonical(s.work).string());
  ASSERT_OK_AND_ASSIGN(auto reg, state::load_registry(s.home.registry_json()));
  const auto* row = reg.find("ana");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, state::AgentStatus::Live);
  ASSERT_TRUE(row->last_message_at);
  // Ten characters of date, the T, eight of time and the Z make 20.
  EXPECT_EQ(row->last_message_at->size(), 20u);  // %Y-%m-%dT%H:%M:%SZ
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["type"], "agent_followup_started");
  // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps as
  // inserted.
  EXPECT_EQ(ev[0]["data"].dump(), R"({"name":"ana","provider":"codex","codex_session_id":"thr-ana","yolo":true})");
  EXPECT_EQ(ev[1]["type"], "agent_followup_done");
  EXPECT_EQ(
      ev[1]["data"].dump(),
      R"({"stage":"followup","name":"ana","provider":"codex","codex_session_id":"thr-ana","reply_chars":4,"yolo":true})");
  // The turn's output went to the row's log.
  EXPECT_TRUE(fs::exists(s.log));
}

TEST(CodexFollowup, RefusalsAndFailedTurns) {
  // Each case starts from a valid row: edit spoils it, knobs steer the fake through the
  // environment, and text_start is the expected beginning of stderr. Without an event_stage the
  // case must not journal a failed follow-up.
  struct Case {
    const char* name;
    std::function<void(state::RegistryEntry&)> edit;
    std::map<std::string, std::optional<std::string>> knobs;
    std::string message;
    int code;
    std::string text_start;
    std::optional<std::string> event_stage;
  } cases[] = {
      {"empty message", nullptr, {}, "  \n", 2, "message must be non-empty", std::nullopt},
      {"no session",
       [](auto& r) {
         r.codex_session_id = "";
         r.harness_session_id = std::nullopt;
       },
       {},
       "hi",
       11,
       "registry entry \"ana\" has no codex_session_id; cannot follow up.",
       std::nullopt},
      {"no log",
       [](auto& r) { r.log_path = std::nullopt; },
       {},
       "hi",
       11,
       "registry entry \"ana\" has empty log_path; run 'jiv agents rm ana' and recreate.",
       std::nullopt},
      {"routed without a model",
       [](auto& r) {
         // A provider without a model fails before any route lookup, so the text gives no route
         // name.
         r.route_provider_id = "local";
         r.model_name = std::nullopt;
       },
       {},
       "hi",
       2,
       "registry entry \"ana\" was launched on a codex route and it cannot be restored (",
       "codex-route"},
      {"route no longer configured",
       [](auto& r) {
         // Here provider and model are both present, so the lookup itself runs and fails, and the
         // text names the route "gone".
         r.route_provider_id = "gone";
         r.model_name = "m";
       },
       {},
       "hi",
       2,
       "registry entry \"ana\" was launched on codex route \"gone\" and it cannot be restored (",
       "codex-route"},
      {"error item only",
       nullptr,
       {{"FAKE_CODEX_EXEC", "error-only"}},
       "hi",
       1,
       "codex reported an error and no reply (exit 0): model refused the turn",
       "codex-subprocess"},
      {"codex exits 5",
       nullptr,
       {{"FAKE_CODEX_EXIT", "5"}},
       "hi",
       5,
       "codex exited 5 (see output.jsonl for details) (see ",
       "codex-subprocess"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lane s;
    s.clear();
    auto r = s.row("ana", "codex");
    if (c.edit) c.edit(r);
    s.put(r);
    // The journal is not emptied between cases, so the count taken here marks where this case's
    // events begin.
    const auto before = s.events().size();
    t::EnvScope knobs(c.knobs);
    auto out = dispatch_codex_ask(s.home, "ana", c.message, "boss", true, 60);
    EXPECT_EQ(out.exit_code, c.code) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // what follows may hold paths that differ from run to run.
    EXPECT_EQ(out.stderr_text.rfind(c.text_start, 0), 0u) << out.stderr_text;
    // The dispatch passes its texts without a final newline, so this checks that the error outcome
    // adds one.
    EXPECT_EQ(out.stderr_text.back(), '\n');
    auto all = s.events();
    std::vector<OJson> ev(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (!c.event_stage) {
      for (const auto& e : ev) EXPECT_NE(e["type"], "agent_followup_failed");
      continue;
    }
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["type"], "agent_followup_failed");
    EXPECT_EQ(ev.back()["data"]["stage"], *c.event_stage);
    // Only these cases compare the return code, because the event for a route that cannot be named
    // carries none.
    if (*c.event_stage == "codex-subprocess") {
      EXPECT_EQ(ev.back()["data"]["returncode"], c.code);
    }
    // The row stays as it was when the turn failed.
    ASSERT_OK_AND_ASSIGN(auto reg, state::load_registry(s.home.registry_json()));
    EXPECT_EQ(reg.find("ana")->status, state::AgentStatus::Idle);
  }
}

// Calls the dispatch directly, past the choice of lane. With no row found the event is
// agent_ask_failed, not a follow-up event, and it carries the name as asked.
TEST(CodexFollowup, UnknownAgentWithCodexProviderIsJournaled) {
  Lane s;
  auto out = dispatch_codex_ask(s.home, "ghost", "hi", "boss", false, 600);
  EXPECT_EQ(out.exit_code, 16);
  EXPECT_EQ(out.stderr_text, "unknown agent 'ghost'; spawn it first: jiv agents spawn ghost --harness <harness>\n");
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "agent_ask_failed");
  EXPECT_EQ(ev[0]["data"].dump(), R"({"stage":"unknown-name","name":"ghost","provider":"codex"})");
}
