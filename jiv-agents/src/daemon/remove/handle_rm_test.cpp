/*
 * Sends agent.rm requests straight into `handle_rm_with` and checks the answer together with what
 * is left behind: registry rows, Codex index lines, tombstones, journal events and worktrees. A
 * typical test seeds rows into the registry under the home taken from the environment, replaces
 * the operations it cares about in a `Fixture`, calls `rm`, then reads the registry and files
 * back. State lives on disk between calls, so a second request in the same test sees what the
 * first one left. The last three tests skip the handler and call the manifest cleanup, the
 * identity match and the audit parsing directly.
 */
#include "daemon/remove/handle_rm.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/context/registry_access.h"
#include "daemon/remove/rm_row.h"
#include "gc/native/gc_native.h"
#include "journal/event_store/journal_text.h"
#include "registry/receipt/receipt.h"
#include "registry/state/update.h"

namespace jiv::daemon {
namespace {

namespace fs = std::filesystem;
using claude_roster::ClaudeAgentRow;
using claude_roster::ClaudeAgentsSnapshot;
using protocol::ErrorCode;
using testing::read_file;
using testing::tree;
using testing::write_file;

// Builds a new context on each call from the current environment. Seeding, the request and the
// later reads therefore meet at the same files only while the environment stays unchanged between
// them.
Ctx make_ctx() {
  auto home = paths::AgentsHome::from_env();
  return Ctx{std::nullopt, home, Emitter{home.events_jsonl()}, DaemonOptions{}, std::nullopt, {}, {}};
}

// The row is Exited, so a test that wants the live path has to set another status. The creation
// time is fixed because it becomes part of the default request id, as in
// `agent-rm:w1:2026-12-19T10:00:00Z`. The short id stays empty unless a test sets it.
state::RegistryEntry codex_row(const std::string& name, const std::string& sid) {
  state::RegistryEntry r;
  r.name = name;
  r.harness = "codex";
  r.harness_session_id = sid;
  r.status = state::AgentStatus::Exited;
  r.created_at = "2026-12-19T10:00:00Z";
  r.cwd = tree().string();
  return r;
}

// Appends to whatever the registry already holds. Tests that loop over cases clear the agents
// first; otherwise the row of a refused case would still be there under the same name in the next
// one.
void seed(const std::vector<state::RegistryEntry>& rows) {
  ASSERT_OK(state::update_registry(make_ctx().home.registry_json(), [&](state::Registry& reg) {
    for (const auto& r : rows) reg.agents.push_back(r);
  }));
}

// Gives the names in registry order, so comparing the result with a list also checks that the
// surviving rows kept their places. A registry that did not load gives an empty list, the same as
// one without rows.
std::vector<std::string> names() {
  auto reg = load_registry_asserted(make_ctx().home.registry_json());
  std::vector<std::string> out;
  if (reg)
    for (const auto& r : reg->agents) out.push_back(r.name);
  return out;
}

// Operations that touch nothing outside the test tree; each test replaces what it exercises.
struct Fixture {
  // The default stubs below count into these through a captured `this`, so a Fixture has to stay
  // where it was constructed. A test that replaces `stop_worker` loses the count unless its own
  // lambda increments it.
  int claude_stops = 0, worker_stops = 0, drops = 0;
  // Starting from the production set keeps `resolve`, `release_claims`, `end_codex_thread` and
  // `stop_pane_process` real until a test replaces them. An operation added to `RmOps` would also
  // stay real here until it gets a stub below.
  RmOps ops = production_rm_ops();
  Fixture() {
    ops.roster = [] { return ClaudeAgentsSnapshot{}; };
    ops.claude_rm = [](const std::string&) { return std::optional<std::string>(); };
    ops.claude_stop = [this](const std::string&) {
      ++claude_stops;
      return true;
    };
    ops.pane_kill = [](const std::string&, uint64_t) -> Result<bool, std::string> { return true; };
    ops.pane_probe = [](const std::string&, uint64_t) { return PaneProbe::unknown; };
    ops.stop_worker = [this](const Ctx&, const state::RegistryEntry&) {
      ++worker_stops;
      return true;
    };
    ops.drop_codex_thread = [this](const Ctx&, const std::string&) { ++drops; };
  }
  // Each call makes its own context and passes the current `ops`, so a test can swap an operation
  // between two requests on the same Fixture and keep the counters running.
  protocol::Response rm(const Json& params) {
    protocol::Request req;
    req.id = 7;
    req.method = "agent.rm";
    req.params = params;
    return handle_rm_with(make_ctx(), req, ops);
  }
};

// Lies under the directory that the `Rm` fixture sets as CODEX_HOME, which is how the handler's
// index edits land in the test tree.
std::string index_path() { return (tree() / "codex" / "session_index.jsonl").string(); }

class Rm : public ::testing::Test {
 protected:
  // The three session variables are unset because they decide the default actor. Run from inside
  // an agent session, a removal would otherwise be recorded as `session:<id>` and the expected
  // `operator` would not match.
  testing::EnvScope env{{{"CODEX_HOME", (tree() / "codex").string()},
                         {"JIV_HARNESS_SESSION_ID", std::nullopt},
                         {"CLAUDE_CODE_SESSION_ID", std::nullopt},
                         {"CODEX_THREAD_ID", std::nullopt}}};
};

TEST_F(Rm, ParametersAndResolution) {
  Fixture f;
  seed({codex_row("w1", "t-1")});
  struct Case {
    Json params;
    ErrorCode code;
    std::string message;
  };
  // A name of the wrong type is answered exactly like an absent one. The third case gets past the
  // parameter check and fails in the real resolver, which is why its code differs.
  const Case cases[] = {
      {Json::object(), ErrorCode::invalid_params, "missing `name`"},
      {{{"name", 5}}, ErrorCode::invalid_params, "missing `name`"},
      {{{"name", "nobody"}}, ErrorCode::agent_not_found, "agent nobody not found"},
  };
  for (const auto& c : cases) {
    auto r = f.rm(c.params);
    ASSERT_TRUE(r.error) << c.params.dump();
    EXPECT_EQ(r.error->code, c.code);
    EXPECT_EQ(r.error->text, c.message);
  }
  // None of the three refusals may have touched the row that was seeded.
  EXPECT_EQ(names(), std::vector<std::string>{"w1"});
}

TEST_F(Rm, ACodexRowIsRemovedWithItsIndexLinesTombstoneEventAndReceipt) {
  // The remover is process-wide state, so it is cleared again straight after the request. The
  // clearing comes before the first assertion on the answer, because a failed ASSERT returns from
  // the test and would leave the remover installed for later tests.
  gc_native::install_surface_remover();
  write_file(index_path(), R"({"session_id":"t-1","thread_name":"w1"})"
                           "\n"
                           R"({"session_id":"t-2"})"
                           "\n");
  // The target sits between two neighbours, so removing by position or removing too much would
  // show in the names that remain.
  seed({codex_row("w0", "t-0"), codex_row("w1", "t-1"), codex_row("w2", "t-2")});
  Fixture f;
  // A `force` that is not a boolean does not get the request refused.
  auto r = f.rm({{"name", "w1"}, {"force", "yes"}});
  receipt::set_active_surface_remover(nullptr);
  ASSERT_TRUE(r.result) << r.error->text;
  // The whole object is compared, so a key added to or dropped from the answer fails here. Parts
  // that do not apply to this row, such as its pane, are still present as null instead of being
  // left out.
  Json want = {{"removed", true},
               {"registry_removed", true},
               {"registry_changed", true},
               {"harness", "codex"},
               {"harness_row_id", "t-1"},
               {"harness_session_id", "t-1"},
               {"harness_removed", true},
               {"harness_reason", nullptr},
               {"pane_session", nullptr},
               {"pane_id", nullptr},
               {"pane_removed", nullptr},
               {"pane_reason", nullptr},
               {"worktree_receipt", nullptr},
               {"actor", "operator"},
               {"reason", "operator-requested"},
               {"request_id", "agent-rm:w1:2026-12-19T10:00:00Z"},
               {"worktree_touched", false},
               {"worktree_outcome", "not-touched"},
               {"reclaimed_bytes", 0},
               {"event_written", true},
               {"event_reason", nullptr},
               {"tombstone_written", true},
               {"tombstone_reason", nullptr},
               {"was_orphaned", false}};
  // The claim release appends its receipt last.
  Json got = *r.result;
  ASSERT_TRUE(got.contains("claims")) << got.dump();
  EXPECT_EQ(got["claims"]["released"], Json::array());
  got.erase("claims");
  EXPECT_EQ(got, want);
  EXPECT_EQ(names(), (std::vector<std::string>{"w0", "w2"}));
  // The index line goes by session id: `t-1` is taken out, while the line of `t-2` stays byte for
  // byte even though its agent is also in the registry.
  EXPECT_EQ(read_file(index_path()), R"({"session_id":"t-2"})"
                                     "\n");
  auto tombs = Json::parse(read_file(make_ctx().home.path() / "rm_tombstones.json"));
  ASSERT_EQ(tombs.size(), 1u);
  EXPECT_EQ(tombs[0]["session_id"], "t-1");
  EXPECT_EQ(tombs[0]["name"], "w1");
  // Any writer of the user may take the lock: it is created 0666 under the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The umask can only be read by setting it, hence the switch to 0 and back just above. With a
  // mask of 022 the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(testing::mode_of(make_ctx().home.path() / "rm_tombstones.json.lock") & 0777, 0666u & ~mask);
  // The event is matched as raw text, so the order of its keys counts as well as their values. The
  // closing braces in the pattern also pin `pane_removed` as the last field of the data.
  std::string events = event_store::journal_text(make_ctx().home.events_jsonl(), {"agent_removed"});
  EXPECT_NE(
      events.find(R"("data":{"name":"w1","registry_changed":true,"harness":"codex","harness_session_id":"t-1",)"
                  R"("actor":"operator","reason":"operator-requested","request_id":"agent-rm:w1:2026-12-19T10:00:00Z",)"
                  R"("worktree_touched":false,"worktree_outcome":"not-touched","reclaimed_bytes":0,)"
                  R"("harness_removed":true,"pane_removed":null})"),
      std::string::npos)
      << events;
  // The receipt names what this removal took from the harness, not a second look that found nothing.
  auto rc = receipt::read_reap_receipt(receipt::reap_receipt_path_for(make_ctx().home.path(), "codex", "t-1"));
  ASSERT_TRUE(rc) << rc.error().message();
  ASSERT_EQ(rc->effects.size(), 1u);
  EXPECT_EQ(rc->effects[0].op, "active-surface");
  EXPECT_EQ(rc->effects[0].outcome, "confirmed-removed");
}

// The handler works from a row it resolved earlier, so the row on disk may differ by the time it
// commits. These cases change the stored row in that gap and check which changes still let the
// removal through.
TEST_F(Rm, ARowChangedUnderTheRemovalIsJudgedAfterTheCommit) {
  struct Case {
    const char* name;
    std::function<void(state::Registry&)> meanwhile;  // another writer between the load and the removal
    bool ok;
    std::string message;
    std::vector<std::string> left;
  };
  // A new status or stop record leaves name, short id, session id and creation time alone, so the
  // captured identity still matches and the row goes. A rename changes the identity, so nothing
  // matches and the request fails although the agent is still there as `w9`.
  const Case cases[] = {
      {"a concurrent stop marks it exited",
       [](state::Registry& reg) {
         reg.agents[0].status = state::AgentStatus::Exited;
         reg.agents[0].stop = state::StopRecord{"operator", "2026-12-19T10:05:00Z", std::string("stop")};
       },
       true,
       "",
       {}},
      {"renamed meanwhile",
       [](state::Registry& reg) { reg.agents[0].name = "w9"; },
       false,
       "agent w1: resolved to a row the registry does not hold; nothing was removed. Re-read it with `jiv agents "
       "list --json` and rm by the exact `name` field.",
       {"w9"}},
  };
  for (const auto& c : cases) {
    ASSERT_OK(
        state::update_registry(make_ctx().home.registry_json(), [](state::Registry& reg) { reg.agents.clear(); }));
    std::error_code ec;
    // The first case leaves one tombstone behind. Kept, it would be counted in the second case,
    // which expects none.
    fs::remove(make_ctx().home.path() / "rm_tombstones.json", ec);
    write_file(index_path(), R"({"session_id":"t-1"})"
                             "\n");
    seed({codex_row("w1", "t-1")});
    Fixture f;
    // The real resolver is copied out before it is replaced, since the wrapper still calls it. The
    // wrapper returns the row as resolved from the loaded registry and changes only the stored
    // one, which leaves the handler holding a stale copy.
    auto resolve = f.ops.resolve;
    f.ops.resolve = [&](const Ctx& ctx, const std::string& n, const state::Registry& reg, bool cp) {
      auto row = resolve(ctx, n, reg, cp);
      EXPECT_TRUE(state::update_registry(ctx.home.registry_json(), c.meanwhile));
      return row;
    };
    auto r = f.rm({{"name", "w1"}});
    EXPECT_EQ(r.result.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error->code, ErrorCode::internal) << c.name;
      EXPECT_EQ(r.error->text, c.message) << c.name;
    }
    EXPECT_EQ(names(), c.left) << c.name;
    // A removal that took nothing out of the registry puts the index lines back
    // and takes its tombstone away; one that did remove rows leaves both gone.
    bool removed_something = c.left.empty();
    EXPECT_EQ(read_file(index_path()), removed_something ? ""
                                                         : R"({"session_id":"t-1"})"
                                                           "\n")
        << c.name;
    // The file is parsed in both cases, so it has to exist even when the tombstone was taken away:
    // the refused removal leaves an empty array, not a missing file.
    auto tombs = Json::parse(read_file(make_ctx().home.path() / "rm_tombstones.json"));
    EXPECT_EQ(tombs.size(), removed_something ? 1u : 0u) << c.name;
  }
}

// Both refusals come after the Codex index line has already been taken out, so the handler has to
// undo that step before it answers. The row stays in the registry and a later rm can try again.
TEST_F(Rm, RefusalsAfterTheCascadePutTheIndexLinesBack) {
  struct Case {
    const char* name;
    state::AgentStatus status;
    bool mux;
    bool force;
    bool worker_down;
    std::string message;
  };
  // The first message tells the caller how far the removal got before the pane failed. The second
  // case sets `force` and is refused all the same: force does not allow dropping the row of a
  // worker that could not be stopped.
  const Case cases[] = {
      {"pane kill fails", state::AgentStatus::Exited, true, false, true,
       "agent w1: codex harness row t-1 removed; registry retained; mux pane main:4 removal failed: mux unreachable"},
      {"live worker will not stop, even forced", state::AgentStatus::Busy, false, true, false,
       "agent w1: could not stop the worker before removing a live row; refusing to orphan a live PTY"},
  };
  for (const auto& c : cases) {
    ASSERT_OK(
        state::update_registry(make_ctx().home.registry_json(), [](state::Registry& reg) { reg.agents.clear(); }));
    write_file(index_path(), R"({"session_id":"t-1"})"
                             "\n"
                             R"({"session_id":"t-2"})"
                             "\n");
    auto row = codex_row("w1", "t-1");
    row.status = c.status;
    // The Busy row gets a short id and no mux reference, which sends it to `stop_worker`. The
    // Exited row has a pane and no short id, so only the pane kill can fail for it.
    row.short_id = c.status == state::AgentStatus::Busy ? "t-1" : "";
    row.pid = 1234;
    row.pid_start_time = 1;
    if (c.mux) row.mux = state::MuxRef{"main", 4};
    seed({row});
    Fixture f;
    f.ops.pane_kill = [](const std::string&, uint64_t) -> Result<bool, std::string> {
      return Err(std::string("mux unreachable"));
    };
    f.ops.stop_worker = [&](const Ctx&, const state::RegistryEntry&) { return c.worker_down; };
    auto r = f.rm({{"name", "w1"}, {"force", c.force}});
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->code, ErrorCode::internal) << c.name;
    EXPECT_EQ(r.error->text, c.message) << c.name;
    EXPECT_EQ(names(), std::vector<std::string>{"w1"}) << c.name;
    // The session's line is back (at the end), the other line untouched.
    EXPECT_EQ(read_file(index_path()), R"({"session_id":"t-2"})"
                                       "\n"
                                       R"({"session_id":"t-1"})"
                                       "\n")
        << c.name;
    // Unlike a removal that fails at the commit, these refusals leave no tombstone file at all,
    // not even an emptied one.
    EXPECT_FALSE(fs::exists(make_ctx().home.path() / "rm_tombstones.json")) << c.name;
  }
}

// A pane row carries no worker short id: its host is its pane, and the pane stop
// is what proves a live row's process gone. A keeper behind the pane still has to end.
TEST_F(Rm, ALivePaneRowsHostIsItsPane) {
  struct Case {
    const char* name;
    bool pane_confirmed;
    bool force;
    bool keeper;
    bool keeper_down;
    std::string refusal;  // empty: removed
    int worker_stops;
  };
  // Force gets past the first refusal, the unconfirmed pane stop, but not past the second: the row
  // is still live and nothing proved its process gone. `stop_worker` runs only for the rows with a
  // keeper, once each, and a confirmed pane stop does not make up for a keeper that stays.
  const Case cases[] = {
      {"pane stop confirmed", true, false, false, false, "", 0},
      {"pane stop not confirmed", false, false, false, false,
       "agent p1: registry retained; the pane stop did not confirm: pid 77 still runs", 0},
      {"pane stop not confirmed, forced", false, true, false, false,
       "agent p1: could not stop the worker before removing a live row; refusing to orphan a live PTY", 0},
      {"a keeper that ends", true, false, true, true, "", 1},
      {"a keeper that stays", true, false, true, false,
       "agent p1: could not stop the worker before removing a live row; refusing to orphan a live PTY", 1},
  };
  for (const auto& c : cases) {
    ASSERT_OK(
        state::update_registry(make_ctx().home.registry_json(), [](state::Registry& reg) { reg.agents.clear(); }));
    state::RegistryEntry row;
    row.name = "p1";
    row.harness = "pi";
    row.status = state::AgentStatus::Live;
    row.created_at = "2026-12-19T10:00:00Z";
    row.cwd = tree().string();
    row.substrate = "pane";
    row.mux = state::MuxRef{"main", 3};
    row.pid = 77;
    row.pid_start_time = 1;
    // The messaging socket is the only difference between a row with a keeper and one without. It
    // makes the handler call `stop_worker` although the short id is empty.
    if (c.keeper) row.messaging_socket_path = (tree() / "mux" / "threads" / "p1.sock").string();
    seed({row});
    Fixture f;
    f.ops.stop_pane_process = [&](const state::RegistryEntry&) {
      return std::pair<bool, std::string>(c.pane_confirmed,
                                          c.pane_confirmed ? "pane main:3 (child 77) killed" : "pid 77 still runs");
    };
    // Takes the place of the Fixture's counting stub, so it has to count for itself.
    f.ops.stop_worker = [&](const Ctx&, const state::RegistryEntry&) {
      ++f.worker_stops;
      return c.keeper_down;
    };
    auto r = f.rm({{"name", "p1"}, {"force", c.force}});
    EXPECT_EQ(f.worker_stops, c.worker_stops) << c.name;
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.result) << c.name << ": " << r.error->text;
      EXPECT_EQ((*r.result)["pane_session"], "main") << c.name;
      EXPECT_EQ((*r.result)["pane_id"], 3) << c.name;
      EXPECT_EQ((*r.result)["pane_removed"], true) << c.name;
      EXPECT_EQ((*r.result)["pane_reason"], "pane main:3 (child 77) killed") << c.name;
      EXPECT_TRUE(names().empty()) << c.name;
    } else {
      ASSERT_TRUE(r.error) << c.name;
      EXPECT_EQ(r.error->code, ErrorCode::internal) << c.name;
      EXPECT_EQ(r.error->text, c.refusal) << c.name;
      EXPECT_EQ(names(), std::vector<std::string>{"p1"}) << c.name;
    }
  }
}

// A roster holding a single job. A default snapshot stands for a roster where the job is no longer
// listed.
ClaudeAgentsSnapshot roster_with(const std::string& id, const std::string& state) {
  ClaudeAgentsSnapshot s;
  s.rows.push_back(ClaudeAgentRow::make(id, state));
  return s;
}

// The first block sends two requests for one row: the refused one leaves it in the registry and
// the forced one removes it. That is why the second block can seed `c1` again without creating a
// duplicate.
TEST_F(Rm, ALiveClaudeBackgroundRowIsStoppedOrRefused) {
  auto claude = [](state::AgentStatus st, std::string short_id) {
    state::RegistryEntry r;
    r.name = "c1";
    r.harness = "claude";
    r.short_id = std::move(short_id);
    r.harness_session_id = "0b5c9e2a-6f1d-4c3e-9a7b-1d2e3f4a5b6c";
    r.status = st;
    r.created_at = "2026-12-19T10:00:00Z";
    r.pid = 4321;
    r.pid_start_time = 1;
    return r;
  };
  {
    // Ready counts as live: the stop runs, and a roster that still lists it running refuses.
    seed({claude(state::AgentStatus::Ready, "ab12cd34")});
    Fixture f;
    f.ops.roster = [] { return roster_with("ab12cd34", "running"); };
    auto r = f.rm({{"name", "c1"}});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, ErrorCode::busy);
    // `rfind(prefix, 0) == 0` is a starts-with test, so the advice that follows in the message may
    // change freely.
    EXPECT_EQ(r.error->text.rfind("agent c1 is still live. rm ran `claude stop`, and its harness row ab12cd34 is still "
                                  "present",
                                  0),
              0u)
        << r.error->text;
    EXPECT_EQ(f.claude_stops, 1);
    // Forced: no stop attempt, the roster job is removed and proven gone.
    int reads = 0;
    // The first read finds the job running and later reads find nothing, as if `claude_rm` had
    // worked. A roster that went on listing the job would not prove it gone.
    f.ops.roster = [&] { return ++reads == 1 ? roster_with("ab12cd34", "running") : ClaudeAgentsSnapshot{}; };
    std::string removed;
    f.ops.claude_rm = [&](const std::string& id) {
      removed = id;
      return std::optional<std::string>();
    };
    auto forced = f.rm({{"name", "c1"}, {"force", true}});
    ASSERT_TRUE(forced.result) << forced.error->text;
    // The counter runs on from the refused request, so a value still at 1 means the forced one
    // made no stop of its own.
    EXPECT_EQ(f.claude_stops, 1);
    EXPECT_EQ(removed, "ab12cd34");
    EXPECT_EQ((*forced.result)["harness_removed"], true);
    EXPECT_EQ(f.worker_stops, 1);
  }
  {
    // A stop that ends it: the new roster shows it stopped, so it is gone and removed.
    seed({claude(state::AgentStatus::Live, "ab12cd34")});
    Fixture f;
    int reads = 0;
    // The answers follow the handler's reads in order: running on read 1, stopped on read 2 after
    // the stop, and absent from read 3 on, once the job is removed. One read more or less in the
    // handler shifts this script and fails the count of 3 below.
    f.ops.roster = [&] {
      ++reads;
      return reads > 2 ? ClaudeAgentsSnapshot{} : roster_with("ab12cd34", reads == 1 ? "running" : "stopped");
    };
    auto r = f.rm({{"name", "c1"}});
    ASSERT_TRUE(r.result) << r.error->text;
    EXPECT_EQ(f.claude_stops, 1);
    EXPECT_EQ(reads, 3);
  }
  {
    // No id to stop it by: no stop attempt, and the refusal says so.
    auto row = claude(state::AgentStatus::Live, "");
    row.name = "c2";
    // With the short id empty as well, nothing is left to find a roster job by.
    row.harness_session_id = std::nullopt;
    seed({row});
    Fixture f;
    auto r = f.rm({{"name", "c2"}});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text.rfind("agent c2 is still live, but it has no resolvable harness row id", 0), 0u);
    EXPECT_EQ(f.claude_stops, 0);
  }
}

// The stub's `true` means the thread was kept, that is, its end was not confirmed. Without force
// the handler stops there with `busy` and leaves the row, so the second request can reuse it. With
// force the same answer is passed over and the daemon's hold on the thread is dropped once.
TEST_F(Rm, AnUnconfirmedCodexThreadIsKeptUnlessForced) {
  auto row = codex_row("t1", "th-1");
  row.host_mode = "interactive";
  row.status = state::AgentStatus::Exited;
  seed({row});
  Fixture f;
  f.ops.end_codex_thread = [](const Ctx&, const state::RegistryEntry&) {
    return std::pair<bool, std::string>(true, "timeout-turn-still-running");
  };
  auto r = f.rm({{"name", "t1"}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, ErrorCode::busy);
  EXPECT_EQ(r.error->text,
            "agent t1: the codex thread did not confirm teardown (timeout-turn-still-running); the registry row and "
            "the codex index entry are kept");
  EXPECT_EQ(f.drops, 0);
  auto forced = f.rm({{"name", "t1"}, {"force", true}});
  ASSERT_TRUE(forced.result) << forced.error->text;
  EXPECT_EQ(f.drops, 1);
  EXPECT_TRUE(names().empty());
}

// Runs the command inside the test tree and returns 0 when it succeeded. The inner parentheses
// make the redirection cover a whole `&&` chain, so git prints nothing into the test output.
int sh(const std::string& cmd) {
  return std::system(("cd '" + tree().string() + "' && (" + cmd + ") >/dev/null 2>&1").c_str());
}

// Both linked worktrees are clean and have one commit of their own. The commit of `done` is pushed
// to origin's main and fetched back, so it counts as merged; the one on `open` exists only on its
// branch. That difference alone decides which directory is deleted.
TEST_F(Rm, TheWorktreeTheLeadManifestAndTheEventCap) {
  // A repository with an origin and two linked worktrees: `done` merged, `open` not.
  ASSERT_EQ(sh("git init -q --bare -b main origin.git && git clone -q origin.git main && cd main && "
               "git -c user.email=t@t -c user.name=t commit -q --allow-empty -m base && git push -q origin main && "
               "git remote set-head origin main && for b in done open; do git worktree add -q -b $b ../$b && "
               "(cd ../$b && echo $b > f && git add f && git -c user.email=t@t -c user.name=t commit -q -m $b); "
               "done && cd ../done && git push -q origin done:main && git fetch -q origin"),
            0);
  // The session id is derived from the name, so `lead` gets `t-lead`, the id its manifest has to
  // carry in order to be removed with it.
  auto at = [](const std::string& name, const fs::path& cwd) {
    auto r = codex_row(name, "t-" + name);
    r.cwd = cwd.string();
    return r;
  };
  // This row lives in the main checkout, not in a linked worktree, so its removal must leave the
  // directory alone.
  auto lead = at("lead", tree() / "main");
  lead.role_scope = "core";
  seed({at("done", tree() / "done"), at("open", tree() / "open"), lead, at("big", tree())});
  auto space = paths::space_dir_opt(tree() / "main");
  ASSERT_TRUE(space);
  write_file(*space / "leads" / "core.md", "# lead\nharness_session_id: \"t-lead\"\n");
  Fixture f;
  struct Case {
    const char* name;
    Json extra;
    bool touched;
    std::string outcome;
    bool bytes_measured;  // else the value below
    Json bytes;
    Json receipt;
  };
  // A removed worktree reports its measured size, which varies with git, so only a value above 0
  // is required. A kept one reports 0. When no worktree is touched, the caller's
  // `audit_reclaimed_bytes` is passed through, here 42.
  const Case cases[] = {
      {"done", Json::object(), true, "removed", true, nullptr, "worktree removed: " + (tree() / "done").string()},
      {"open", Json::object(), true, "kept", false, 0,
       "worktree kept: " + (tree() / "open").string() + " (the gate said no: clean but the branch is not merged)"},
      {"lead", {{"audit_reclaimed_bytes", 42}}, false, "not-touched", false, 42, nullptr},
  };
  for (const auto& c : cases) {
    Json params = c.extra;
    params["name"] = c.name;
    auto r = f.rm(params);
    ASSERT_TRUE(r.result) << c.name << ": " << r.error->text;
    EXPECT_EQ((*r.result)["worktree_touched"], c.touched) << c.name;
    EXPECT_EQ((*r.result)["worktree_outcome"], c.outcome) << c.name;
    if (c.bytes_measured) {
      EXPECT_GT((*r.result)["reclaimed_bytes"].get<uint64_t>(), 0u) << c.name;
    } else {
      EXPECT_EQ((*r.result)["reclaimed_bytes"], c.bytes) << c.name;
    }
    EXPECT_EQ((*r.result)["worktree_receipt"], c.receipt) << c.name;
  }
  EXPECT_FALSE(fs::exists(tree() / "done"));
  EXPECT_TRUE(fs::exists(tree() / "open" / "f"));
  // The lead's own manifest went with it.
  EXPECT_FALSE(fs::exists(*space / "leads" / "core.md"));
  // An event too large for the journal gives way to its marker; the removal stands.
  auto r = f.rm({{"name", "big"}, {"audit_reason", std::string(70000, 'r')}});
  ASSERT_TRUE(r.result) << r.error->text;
  EXPECT_EQ((*r.result)["event_written"], false);
  EXPECT_EQ((*r.result)["event_reason"].get<std::string>().rfind(
                "agent_removed event replaced by event_payload_too_large (", 0),
            0u);
  // All four rows are gone, including `open`, whose worktree was kept: a worktree the gate holds
  // back does not hold back the removal of its agent.
  EXPECT_TRUE(names().empty());
}

TEST(RmTeardown, LeadManifestsOfOtherSessionsAreKept) {
  struct Case {
    const char* name;
    std::optional<std::string> scope;
    std::optional<std::string> text;  // none: no manifest
    bool kept;
  };
  // A manifest is kept only when its id line names a different session, so one without an id line
  // is deleted. Quotes and surrounding blanks do not count when ids are compared. The last two
  // carry the matching id and are kept purely because the scope is not a plain file name.
  const Case cases[] = {
      {"names another session", "core", "harness_session_id: other\n", true},
      {"names this one, quoted", "core", "x\n  harness_session_id: \"me\"  \n", false},
      {"no id line", "core", "# lead\n", false},
      {"scope climbs out", "../core", "harness_session_id: me\n", true},
      {"scope with a slash", "a/b", "harness_session_id: me\n", true},
  };
  for (const auto& c : cases) {
    // Each case has a directory of its own with an empty `.git`, so a manifest left by one case
    // cannot be seen by the next.
    fs::path repo = tree() / c.name;
    fs::create_directories(repo / ".git");
    auto space = paths::space_dir_opt(repo);
    ASSERT_TRUE(space);
    // Where a removal that took the scope as given would delete.
    fs::path manifest = *space / "leads" / (*c.scope + ".md");
    if (c.text) write_file(manifest, *c.text);
    state::RegistryEntry row;
    row.name = "lead";
    row.cwd = repo.string();
    row.role_scope = c.scope;
    row.harness_session_id = "me";
    rm_teardown::cleanup_lead_manifest(row);
    EXPECT_EQ(fs::exists(manifest), c.kept) << c.name;
  }
}

TEST(RmRow, RemovalIdentityMatching) {
  auto row = [](std::string name, std::string short_id, std::optional<std::string> sid, std::string created) {
    state::RegistryEntry r;
    r.name = std::move(name);
    r.short_id = std::move(short_id);
    r.harness_session_id = std::move(sid);
    r.created_at = std::move(created);
    return r;
  };
  // Row 1 is the reference and every other row differs from it in one field: name, short id,
  // session id, missing session id, creation time. A field dropped from the comparison would make
  // a second row match.
  std::vector<state::RegistryEntry> rows = {row("a", "", "s1", "t0"),         row("w", "", "s1", "t0"),
                                            row("w", "x", "s1", "t0"),        row("w", "", "s2", "t0"),
                                            row("w", "", std::nullopt, "t0"), row("w", "", "s1", "t1")};
  auto copy = rows;
  EXPECT_EQ(remove_by_identity(copy, RemovalIdentity::of(rows[1])), 1u);
  EXPECT_EQ(copy.size(), 5u);
  EXPECT_EQ(copy[0].name, "a");
  EXPECT_EQ(copy[1].short_id, "x");
  // Without a captured session id the row's session id is not compared, so three
  // rows match: none of them is dropped.
  copy = rows;
  // Row 4 has no session id, so rows 1, 3 and 4 match; row 2 differs in short id and row 5 in
  // creation time. The return value counts matches, not removals: 3 comes back while the vector is
  // unchanged, so a caller may take only a result of 1 as a removed row.
  EXPECT_EQ(remove_by_identity(copy, RemovalIdentity::of(rows[4])), 3u);
  EXPECT_EQ(copy, rows);
  // A name changed meanwhile matches nothing.
  auto renamed = rows[1];
  renamed.name = "w2";
  copy = rows;
  EXPECT_EQ(remove_by_identity(copy, RemovalIdentity::of(renamed)), 0u);
  EXPECT_EQ(copy, rows);
}

TEST(RmRow, AuditContext) {
  state::RegistryEntry row;
  row.name = "w1";
  row.created_at = "T";
  struct Case {
    Json params;
    std::map<std::string, std::optional<std::string>> env;
    std::string actor, reason, request_id;
    std::optional<bool> touched;
    std::optional<uint64_t> bytes;
  };
  // A null value unsets the variable. This test does not use the `Rm` fixture, so each case has to
  // clear the session variables for itself.
  const std::map<std::string, std::optional<std::string>> none = {{"JIV_HARNESS_SESSION_ID", std::nullopt},
                                                                  {"CLAUDE_CODE_SESSION_ID", std::nullopt},
                                                                  {"CODEX_THREAD_ID", std::nullopt}};
  auto with = [&](std::map<std::string, std::optional<std::string>> m) {
    auto e = none;
    for (auto& [k, v] : m) e[k] = v;
    return e;
  };
  // A blank actor falls back to the session variables, while a non-blank one is used as given,
  // blanks included. In the third case the first variable is set but empty, and the answer is
  // `operator`, not `session:c`: an empty value ends the lookup. Byte counts of -1 and 1.5 are
  // dropped as if absent, but 0 is a real value and is kept. A `touched` that is not a boolean is
  // dropped too.
  const Case cases[] = {
      {Json::object(), none, "operator", "operator-requested", "agent-rm:w1:T", std::nullopt, std::nullopt},
      {{{"audit_actor", "  "}, {"audit_reclaimed_bytes", -1}},
       with({{"CODEX_THREAD_ID", "th"}}),
       "session:th",
       "operator-requested",
       "agent-rm:w1:T",
       std::nullopt,
       std::nullopt},
      {{{"audit_reclaimed_bytes", 1.5}, {"audit_worktree_touched", "yes"}},
       with({{"JIV_HARNESS_SESSION_ID", ""}, {"CLAUDE_CODE_SESSION_ID", "c"}}),
       "operator",
       "operator-requested",
       "agent-rm:w1:T",
       std::nullopt,
       std::nullopt},
      {{{"audit_actor", " gc "},
        {"audit_reason", "done"},
        {"audit_request_id", "r-9"},
        {"audit_worktree_touched", true},
        {"audit_reclaimed_bytes", 0}},
       none,
       " gc ",
       "done",
       "r-9",
       true,
       0},
  };
  for (const auto& c : cases) {
    // Has to be in place before `from_request` runs, because the actor is read from the
    // environment during that call.
    testing::EnvScope env(c.env);
    protocol::Request req;
    req.params = c.params;
    auto a = RemovalAuditContext::from_request(req, row);
    EXPECT_EQ(a.actor, c.actor) << c.params.dump();
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.request_id, c.request_id);
    EXPECT_EQ(a.worktree_touched, c.touched);
    EXPECT_EQ(a.reclaimed_bytes, c.bytes);
  }
}

}  // namespace
}  // namespace jiv::daemon
