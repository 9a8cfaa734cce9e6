/*
 * Exercises judge on hand-built listings, registries and graphs, with recorded effects in place of
 * a live harness. A Fixture holds the inputs, judged turns it into Inputs and runs judge, a
 * Recorder notes which entries were probed or removed, and lines flattens the result to text that
 * is compared whole. Table tests cover the row stage, the probe stage and planning, all as dry
 * runs. The last two tests cover unreadable stores and applying; only the applying test gets as
 * far as removals, receipts and journal entries.
 */
#include "attribution/roster_reap/roster_reap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/query.h"

namespace jiv::roster_reap {
namespace {

using Json = nlohmann::ordered_json;
using claude_roster::ClaudeAgentRow;

// Builds a session record that ended after one hour, or an open one without ended_at. The flag
// changes verdicts: an ended think record can finish a planning assignment, while N3 with an open
// one is kept.
Json ran(std::string_view sid, std::string phase = "execute", bool open = false) {
  Json e{{"phase", phase}, {"harness", "claude"}, {"session_id", sid}, {"started_at", "2026-01-01T00:00:00Z"}};
  if (!open) e["ended_at"] = "2026-01-01T01:00:00Z";
  return e;
}

// extra is laid over the base fields, so merge_status or pr_number is added, and a repeated key
// such as status would be replaced.
Json node(std::string id, std::string status, std::vector<Json> sessions, Json extra = Json::object()) {
  Json n{{"id", id}, {"status", status}, {"sessions", sessions}};
  for (auto& [k, v] : extra.items()) n[k] = v;
  return n;
}

// The defaults give a row that is neither terminal nor tied to a pid, so neither of those can
// retire it. Without a sid, the short id becomes the de-duplication key.
ClaudeAgentRow row(std::string short_id, std::optional<std::string> sid, std::optional<std::string> state = "running",
                   std::optional<std::uint32_t> pid = std::nullopt) {
  auto r = ClaudeAgentRow::make(std::move(short_id), std::move(state));
  r.session_id = std::move(sid);
  r.pid = pid;
  return r;
}

// No session id is set, so these entries can own a listing row only through short id, name or
// alias.
state::RegistryEntry registered(std::string name, std::string short_id, std::vector<std::string> aliases = {},
                                std::optional<std::string> origin = std::nullopt,
                                std::optional<std::uint32_t> role_level = std::nullopt) {
  auto e = state::RegistryEntry::make(std::nullopt, state::Lineage::unproven("test row"));
  e.name = std::move(name);
  e.short_id = std::move(short_id);
  e.aliases = std::move(aliases);
  e.origin = std::move(origin);
  e.role_level = role_level;
  return e;
}

// A pid that belonged to a process now reaped, so signal 0 answers ESRCH.
std::uint32_t gone_pid() {
  pid_t child = fork();
  // _exit ends the child at once, without running the exit handlers or flushing the buffers it
  // inherited from the test process.
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is waited for, the child is a zombie whose pid still exists, and signal 0 would
  // succeed.
  waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// Cases fill this by position and leave off the tail they do not need, so a new field belongs at
// the end with a default; elsewhere it would shift the existing initializers.
struct Fixture {
  std::vector<ClaudeAgentRow> rows;
  std::vector<state::RegistryEntry> registry;
  std::vector<Json> graph;
  RosterScope scope = RosterScope::default_scope;
  std::map<std::string, std::optional<std::int64_t>> ages;
  // Leaves Inputs::graph none. An empty graph list alone is still a readable graph.
  bool graph_unreadable = false;
};

// Answers the outside effects and notes the keys they were called with. The lambdas capture this,
// so the Recorder must outlive the Effects it hands out; outcome is read at the moment of removal.
struct Recorder {
  std::vector<std::string> probed;
  std::vector<std::string> removed;
  receipt::CascadeOutcome outcome{receipt::CascadeOutcome::Kind::ConfirmedRemoved, ""};

  Effects effects(const std::map<std::string, std::optional<std::int64_t>>& ages) {
    Effects fx;
    // The map is copied in and returned whole, whichever entries were asked for, so judge has to
    // find each age by its probe key.
    fx.probe_ages = [this, ages](const std::vector<state::RegistryEntry>& entries) {
      for (const auto& e : entries) probed.push_back(probe_key(e));
      return ages;
    };
    fx.remove = [this](const state::RegistryEntry& e) {
      removed.push_back(probe_key(e));
      return outcome;
    };
    // A fixed success answer, which record_retirement turns into resumable true.
    fx.resume_evidence = [](const receipt::ReapReceipt&) {
      return receipt::EffectRecord{"resume-evidence", "confirmed-removed", std::string("transcript-present"),
                                   "2026-01-01T00:00:00Z"};
    };
    return fx;
  }
};

paths::AgentsHome home() { return paths::AgentsHome::at(testing::tree() / "agents"); }

// A journal that cannot be queried gives an empty list, as does one without matching events.
std::vector<Json> reaped_events() {
  event_store::EventQuery q;
  q.types = {"agent_row_reaped"};
  std::vector<Json> out;
  if (auto rows = event_store::query_events(home().events_jsonl(), q))
    for (const auto& r : *rows) out.push_back(Json::parse(r.line));
  return out;
}

// The registry is set even when empty, since an absent one would end judge before it saw a row.
// The default grace of 900 puts the quiet boundary between 900 and 901 seconds.
RosterReapSummary judged(const Fixture& r, bool dry_run, Recorder& rec, std::uint64_t grace = 900) {
  Inputs in;
  in.registry = r.registry;
  in.listing.rows = r.rows;
  if (!r.graph_unreadable) in.graph = gc_sweep::graph_view_of(r.graph);
  return judge(home(), std::move(in), grace, r.scope, dry_run, rec.effects(r.ages));
}

// Prints kept, then retired, then refused, each in list order. A judgement without a node shows -,
// so a comparison also pins which node was named.
std::string lines(const RosterReapSummary& s) {
  std::string out;
  for (const auto& j : s.kept) out += "kept " + j.id + " [" + j.klass + "] " + j.reason + " @" + j.node.value_or("-") + "\n";
  for (const auto& j : s.retired)
    out += "retired " + j.id + " [" + j.klass + "] " + j.reason + " @" + j.node.value_or("-") + "\n";
  for (const auto& [id, reason] : s.refused) out += "refused " + id + " " + reason + "\n";
  return out;
}

// Each case pins the judgements and six counters. In the duplicate case two rows share s1: visited
// is 2, while enumerated, probed, answered and deduped are 1, and the row is kept because 10
// seconds is within the window of 900.
TEST(RosterReap, RowStageJudgements) {
  struct Case {
    std::string name;
    Fixture run;
    std::string want;
    std::vector<std::uint64_t> counts;  // visited, enumerated, probed, answered, deduped, kept_owned
  };
  const std::vector<Json> done_graph = {node("N1", "done", {ran("s1")}, Json{{"merge_status", "merged"}})};
  // Both sessions are still open, and only N2 carries a pull request number. That difference keeps
  // s2 and retires s4 under scope all.
  const std::vector<Json> open_graph = {
      node("N2", "in_progress", {ran("s2", "execute", true)}, Json{{"pr_number", 7}}),
      node("N4", "in_progress", {ran("s4", "execute", true)})};
  // Where a kept row has an age of 99999, recent activity cannot explain it: had the row stage let
  // it through, the probe stage would have retired it.
  const std::vector<Case> cases = {
      {"duplicate session ids are judged once",
       {{row("a1", "s1"), row("a2", "s1")}, {}, done_graph, RosterScope::default_scope, {{"s1", 10}}},
       "kept s1 [fleet] active: transcript written 10s ago @N1\n",
       {2, 1, 1, 1, 1, 0}},
      {"an alias owns the row whatever the scope",
       {{row("al", "x1")}, {registered("w1", "zz", {"al"})}, {}, RosterScope::off, {}},
       "kept x1 [owned] owned by an jiv row @-\n",
       {1, 1, 0, 0, 0, 1}},
      {"an adopted row without a role level owns nothing, with one it does",
       {{row("ad", "x1"), row("ae", "x2")},
        {registered("ad", "n1", {}, "adopted"), registered("ae", "n2", {}, "adopted", 2)},
        {}, RosterScope::off, {}},
       "kept x1 [unmarked] roster scope off @-\nkept x2 [owned] owned by an jiv row @-\n",
       {2, 2, 0, 0, 0, 1}},
      {"scope off keeps every unowned row and probes nothing",
       {{row("a", "x1"), row("b", "x2"), row("c", std::nullopt)}, {}, done_graph, RosterScope::off, {}},
       "kept x1 [unmarked] roster scope off @-\nkept x2 [unmarked] roster scope off @-\n"
       "kept c [unmarked] roster scope off @-\n",
       {3, 3, 0, 0, 0, 0}},
      {"an unreadable graph keeps every unowned row contested",
       {{row("a", "x1"), row("al", "x2")}, {registered("w1", "al")}, {}, RosterScope::default_scope, {}, true},
       "kept x1 [contested] graph unreadable @-\nkept x2 [owned] owned by an jiv row @-\n",
       {2, 2, 0, 0, 0, 1}},
      {"no provenance is unmarked and never a candidate, whatever its state",
       {{row("a", "x9", "done")}, {}, done_graph, RosterScope::all, {{"x9", 99999}}},
       "kept x9 [unmarked] no provenance: no source resolved a node (sessions, registry, name, transcript) @-\n",
       {1, 1, 0, 0, 0, 0}},
      {"open work is kept under the default scope",
       {{row("b", "s4")}, {}, open_graph, RosterScope::default_scope, {{"s4", 99999}}},
       "kept s4 [fleet] open work: N4 in_progress @N4\n",
       {1, 1, 0, 0, 0, 0}},
      {"under scope all open work goes unless a PR is open",
       {{row("a", "s2"), row("b", "s4")}, {}, open_graph, RosterScope::all, {{"s2", 99999}, {"s4", 99999}}},
       "kept s2 [fleet] open pr: N2 #7 @N2\n"
       "retired s4 [fleet] open work N4 in_progress at roster scope all (via sessions) @N4\n",
       {2, 2, 1, 1, 0, 0}},
      {"a terminal open-work row under scope all names its state",
       {{row("b", "s4", "done")}, {}, open_graph, RosterScope::all, {{"s4", 99999}}},
       "retired s4 [fleet] session terminal: harness state done (via sessions); node N4 in_progress @N4\n",
       {1, 1, 1, 1, 0, 0}},
      {"an unfinished planning assignment is kept on its node",
       {{row("p", "s3")}, {}, {node("N3", "blocked", {ran("s3", "think", true)})}, RosterScope::default_scope, {}},
       "kept s3 [fleet] planning assignment not finished by this session: N3 blocked @N3\n",
       {1, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    const auto s = judged(c.run, true, rec);
    EXPECT_EQ(lines(s), c.want) << c.name;
    const std::vector<std::uint64_t> got = {s.visited, s.enumerated, s.probed, s.answered, s.deduped, s.kept_owned};
    EXPECT_EQ(got, c.counts) << c.name;
    // Rows kept by the row stage must not reach probe_ages; only candidates may.
    EXPECT_EQ(rec.probed.size(), s.probed) << c.name;
    EXPECT_TRUE(rec.removed.empty()) << c.name;
    // No case here supplies a receipt, so a retired row can have its class only from a sessions
    // route.
    for (const auto& j : s.retired) EXPECT_EQ(j.klass, "fleet") << c.name;
  }
}

// One finished node carries s1 to the probe in each case, so only age, harness state and pid vary.
TEST(RosterReap, ProbeStageJudgements) {
  const std::uint32_t gone = gone_pid();
  // The test's own process certainly exists, so its pid cannot be found gone.
  const auto alive = static_cast<std::uint32_t>(getpid());
  const std::vector<Json> done_graph = {node("N1", "done", {ran("s1")}, Json{{"merge_status", "merged"}})};
  const std::string basis = "every named node done: N1 (via sessions)";
  struct Case {
    std::string name;
    ClaudeAgentRow listing_row;
    std::optional<std::int64_t> age;
    std::string want;
  };
  // At age 5 the row goes only through a gone pid or a terminal word, and the basis names which.
  // At age 5000 the transcript is quiet, so the stopped state is left out of the basis.
  const std::vector<Case> cases = {
      {"no measured age", row("a", "s1"), std::nullopt, "kept s1 [fleet] transcript unresolved @N1\n"},
      {"an age equal to the window is not quiet", row("a", "s1"), 900,
       "kept s1 [fleet] active: transcript written 900s ago @N1\n"},
      {"one second past the window is quiet", row("a", "s1"), 901, "retired s1 [fleet] " + basis + " @N1\n"},
      {"a gone pid retires an active row and says so", row("a", "s1", "running", gone), 5,
       "retired s1 [fleet] " + basis + "; pid " + std::to_string(gone) + " is gone @N1\n"},
      {"pid 0 is never gone", row("a", "s1", "running", 0), 5,
       "kept s1 [fleet] active: transcript written 5s ago @N1\n"},
      {"a live failed session is retired as terminal", row("a", "s1", "failed", alive), 5,
       "retired s1 [fleet] " + basis + "; session terminal: harness state failed @N1\n"},
      {"a quiet terminal session keeps the plain reason", row("a", "s1", "stopped", alive), 5000,
       "retired s1 [fleet] " + basis + " @N1\n"},
      // The listing reader lower-cases states, so only exact words are terminal.
      {"completed is not a terminal state", row("a", "s1", "completed", alive), 5,
       "kept s1 [fleet] active: transcript written 5s ago @N1\n"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    // The case without an age still has its key in the map, mapped to none, which judge must treat
    // as unmeasured.
    Fixture run{{c.listing_row}, {}, done_graph, RosterScope::default_scope, {{"s1", c.age}}};
    const auto s = judged(run, true, rec);
    EXPECT_EQ(lines(s), c.want) << c.name;
    EXPECT_EQ(s.probed, 1u) << c.name;
    // An unmeasured row is still counted as probed, so probed and answered part ways in that case
    // alone.
    EXPECT_EQ(s.answered, c.age ? 1u : 0u) << c.name;
    EXPECT_EQ(rec.probed, std::vector<std::string>{"s1"}) << c.name;
  }
}

TEST(RosterReap, PlanningCandidates) {
  // The think record ended and the node moved forward: the assignment is done.
  const std::vector<Json> graph = {node("N3", "ready", {ran("s3", "think")})};
  const std::uint32_t gone = gone_pid();
  const auto alive = static_cast<std::uint32_t>(getpid());
  const std::string basis = "planning finished: N3 (via sessions)";
  struct Case {
    std::string name;
    ClaudeAgentRow listing_row;
    std::int64_t age;
    std::string want;
  };
  // The conditions must hold together: a gone pid at age 99999 is not enough without a terminal
  // state, and a terminal, quiet session stays while its process lives.
  const std::vector<Case> cases = {
      {"no terminal state, however old", row("p", "s3", "running", gone), 99999,
       "kept s3 [fleet] session not terminal: harness state unknown @N3\n"},
      {"terminal but written within the window", row("p", "s3", "done"), 1200,
       "kept s3 [fleet] active: transcript written 1200s ago @N3\n"},
      {"terminal, quiet and no pid", row("p", "s3", "done"), 1201, "retired s3 [fleet] " + basis + " @N3\n"},
      {"terminal, quiet and the pid gone", row("p", "s3", "done", gone), 1201,
       "retired s3 [fleet] " + basis + "; pid " + std::to_string(gone) + " is gone @N3\n"},
      {"terminal, quiet and the process alive", row("p", "s3", "done", alive), 1201,
       "kept s3 [fleet] active: process for s3 is alive @N3\n"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Fixture run{{c.listing_row}, {}, graph, RosterScope::default_scope, {{"s3", c.age}}};
    // The grace of 60 shows that it has no say here: under it an age of 1200 would already be
    // quiet, yet the row is kept until 1201.
    EXPECT_EQ(lines(judged(run, true, rec, 60)), c.want) << c.name;
  }
}

// Both calls have dry_run off and scope all, the widest reach, and must still neither probe nor
// journal.
TEST(RosterReap, UnreadableStoresGiveContestedJudgementsOnly) {
  Recorder rec;
  Inputs in;
  // registry stays none, so the listed row cannot be checked for an owner and is not even counted.
  in.registry_error = "bad json";
  in.listing.rows = {row("a", "s1")};
  auto s = judge(home(), std::move(in), 900, RosterScope::all, false, rec.effects({}));
  EXPECT_EQ(lines(s), "kept  [contested] registry unreadable: bad json @-\n");
  EXPECT_EQ(s.visited + s.enumerated + s.probed, 0u);

  Inputs unknown;
  // An empty registry is a readable one, so judge passes its first check and stops at the listing,
  // which is unknown and has no rows. Each warning becomes its own judgement.
  unknown.registry = std::vector<state::RegistryEntry>{};
  unknown.listing.unknown = true;
  unknown.listing.warnings = {"claude not found", "second account unreadable"};
  s = judge(home(), std::move(unknown), 900, RosterScope::all, false, rec.effects({}));
  EXPECT_EQ(lines(s),
            "kept  [contested] roster unreadable: claude not found @-\n"
            "kept  [contested] roster unreadable: second account unreadable @-\n");
  EXPECT_EQ(s.visited + s.enumerated + s.probed + s.deduped, 0u);
  // The same recorder served both calls, so this covers both.
  EXPECT_TRUE(rec.probed.empty());
  EXPECT_TRUE(reaped_events().empty());
}

// The steps share one home, so their order matters: the checks that no receipts or events exist
// must come before the run that writes them.
TEST(RosterReap, ApplyingRetiresRefusesAndRecords) {
  const std::vector<Json> graph = {node("N1", "done", {ran("s1"), ran("s2")}, Json{{"merge_status", "merged"}})};
  // Both sessions are 5000 seconds old against a window of 900, so both reach removal and only its
  // outcome varies.
  Fixture run{{row("a", "s1"), row("b", "s2")}, {}, graph, RosterScope::default_scope, {{"s1", 5000}, {"s2", 5000}}};

  // A dry run removes nothing, writes nothing and refuses nothing.
  Recorder dry;
  auto s = judged(run, true, dry);
  EXPECT_EQ(s.retired.size(), 2u);
  EXPECT_TRUE(s.refused.empty());
  EXPECT_TRUE(dry.removed.empty());
  EXPECT_TRUE(reaped_events().empty());
  EXPECT_FALSE(std::filesystem::exists(home().path() / "reap-receipts"));

  // A removal that does not confirm is refused, with no receipt and no line.
  for (auto kind : {receipt::CascadeOutcome::Kind::Kept, receipt::CascadeOutcome::Kind::Failed}) {
    Recorder rec;
    // Kept carries a detail and Failed an empty one, which covers both the text passed on and the
    // no detail filler.
    rec.outcome = {kind, kind == receipt::CascadeOutcome::Kind::Kept ? "row still listed" : ""};
    s = judged(run, false, rec);
    EXPECT_TRUE(s.retired.empty());
    ASSERT_EQ(s.refused.size(), 2u);
    EXPECT_EQ(s.refused[0].first, "s1");
    EXPECT_EQ(s.refused[0].second, kind == receipt::CascadeOutcome::Kind::Kept
                                       ? "the native removal did not confirm (kept: row still listed)"
                                       : "the native removal did not confirm (failed: no detail)");
    EXPECT_TRUE(reaped_events().empty());
    EXPECT_FALSE(std::filesystem::exists(home().path() / "reap-receipts"));
  }

  // s2 was receipted by an earlier run: its receipt stays as it is.
  const auto earlier = receipt::reap_receipt_path_for(home().path(), "claude", "s2");
  // The content is only a marker. The file's presence is what counts, and a rewrite would change
  // these bytes.
  testing::write_file(earlier, "{\"earlier\": true}\n");
  Recorder rec;
  s = judged(run, false, rec);
  // The earlier receipt does not spare s2 from removal; it only prevents a second write.
  EXPECT_EQ(rec.removed, (std::vector<std::string>{"s1", "s2"}));
  ASSERT_EQ(s.retired.size(), 2u);
  EXPECT_EQ(testing::read_file(earlier), "{\"earlier\": true}\n");

  auto written = receipt::read_reap_receipt(receipt::reap_receipt_path_for(home().path(), "claude", "s1"));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(written->removed_by, "roster-reap");
  EXPECT_EQ(written->removal_trigger, "unattended");
  // Only the removal goes into the receipt; the resume evidence shows up in the journal instead.
  ASSERT_EQ(written->effects.size(), 1u);
  EXPECT_EQ(written->effects[0].op, "active-surface");
  EXPECT_EQ(written->effects[0].outcome, "confirmed-removed");

  const std::vector<Json> events = reaped_events();
  // Two retirements give two events, though only s1 got a new receipt.
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : events[0]["data"].items()) keys.push_back(k);
  // Key order is compared as well, which works because ordered_json keeps the order found in the
  // parsed line.
  EXPECT_EQ(keys, (std::vector<std::string>{"short_id", "name", "node_id", "session_id", "termination_event", "harness",
                                            "harness_session_id", "basis", "resumable", "resumable_basis",
                                            "receipt_staged", "remover"}));
  EXPECT_EQ(events[0]["type"], "agent_row_reaped");
  EXPECT_EQ(events[0]["source"], "daemon");
  EXPECT_EQ(events[0]["data"]["basis"], "every named node done: N1 (via sessions)");
  EXPECT_EQ(events[0]["data"]["node_id"], "N1");
  EXPECT_EQ(events[0]["data"]["resumable"], true);
  EXPECT_EQ(events[0]["data"]["receipt_staged"], true);
  EXPECT_EQ(events[1]["data"]["session_id"], "s2");
  // True because the earlier receipt is on disk, not because this run wrote one.
  EXPECT_EQ(events[1]["data"]["receipt_staged"], true);
}

}  // namespace
}  // namespace jiv::roster_reap
