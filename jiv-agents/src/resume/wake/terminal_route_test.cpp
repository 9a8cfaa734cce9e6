// The terminal route of a session that did not deliver: the classification
// table, the evidence pieces, the rows it writes (once per run and reason), the
// pair on a node's second terminal, the text cuts and the claim release, over
// ledgers, journals and claims in the test's tree with the help router in process.
#include "resume/wake/terminal_route.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/testing/claim_fixtures.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace jiv::terminal_route {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using HelpClass = event_rows::HelpClass;

// Feeds `classify` directly, with no files involved. The last rows cover reasons that are not
// routed, including lowercase "budget", which shows that the match is case-sensitive.
TEST(TerminalClassify, TheTableRowByRow) {
  using P = std::vector<Prior>;
  struct Case {
    std::string reason;
    P priors;
    std::optional<HelpClass> cls;
    std::uint64_t rung;
    bool pair;
  } cases[] = {
      {"Budget", {}, HelpClass::budget, 0, true},
      {"Budget", {{"a", "NoProgress"}}, HelpClass::budget, 0, true},
      {"Budget", {{"a", "Budget"}, {"b", "DoneDelivery"}}, HelpClass::budget, 1, true},
      {"Budget", {{"a", "Budget"}, {"b", "DonePRGreen"}}, HelpClass::budget, 1, true},
      {"Budget", {{"a", "Budget"}, {"b", "DoneAdvisory"}}, HelpClass::budget, 1, true},
      // A batch handed on is no delivery of the node.
      {"Budget", {{"a", "Budget"}, {"b", "DoneBatched"}}, HelpClass::stuck, 2, true},
      {"NoProgress", {}, HelpClass::stuck, 2, true},
      {"Aborted", {}, HelpClass::unclassified, 0, true},
      {"DoneUnreviewed", {}, HelpClass::wait, 0, true},
      {"DoneUnreviewed", {{"a", "DoneAwaitingReview"}}, HelpClass::wait, 1, true},
      {"DoneUnreviewed", {{"a", "DoneAwaitingReview"}, {"b", "DoneUnreviewed"}}, HelpClass::question, 0, false},
      {"DoneAwaitingReview", {{"a", "DoneAwaitingReview"}}, HelpClass::gate_unsatisfiable, 0, true},
      {"DonePRGreen", {}, std::nullopt, 0, true},
      {"Interrupted", {}, std::nullopt, 0, true},
      {"budget", {}, std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    auto got = classify(c.reason, c.priors);
    // Must be fatal: the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.cls.has_value()) << c.reason;
    // For a reason that is not routed there is nothing more to compare, so the rung and pair given
    // in those table rows go unread.
    if (!got) continue;
    EXPECT_EQ(got->help_class, *c.cls) << c.reason << " " << c.priors.size();
    EXPECT_EQ(got->rung, c.rung) << c.reason << " " << c.priors.size();
    EXPECT_EQ(got->pair_allowed, c.pair) << c.reason;
  }
}

// Gives each test a working directory, a run "s-2" and two separate journals in the test's tree.
// Tests set the reason, node and other fields on `in_`, call the route, then read back the journal
// files rather than any in-memory state.
class TerminalRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = t::tree() / "wt";
    fs::create_directories(cwd_);
    // Set before any test body runs, since the route calls the help router in process and these
    // variables point it at a fake program and directory.
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"JIV_LOOPCHECK_JIV_BIN", t::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", (t::tree() / "fake").string()}});
    in_.cwd = cwd_;
    in_.run = "s-2";
    in_.run_events = t::tree() / "run.jsonl";
    in_.global_events = t::tree() / "global.jsonl";
  }
  // Writes to the path the route itself derives from `cwd`, so replacing the text changes the
  // priors and the spend seen by the next call.
  void ledger(const std::string& text) { t::write_file(paths::ledger_path(cwd_), text); }
  static std::vector<Json> rows(const fs::path& journal, const std::string& type) {
    std::vector<Json> out;
    std::istringstream in(event_store::journal_text(journal, {type}));
    for (std::string line; std::getline(in, line);)
      if (auto doc = json_text::parse(line); doc && doc->is_object() && (*doc)["type"] == type) out.push_back(*doc);
    return out;
  }
  std::vector<Json> blocked() const { return rows(in_.run_events, "blocked"); }
  // The router's rows are looked for in the working directory's own events file, not in the two
  // journals named by `in_`.
  std::vector<Json> help_routes() const { return rows(paths::events_path(cwd_), "help_route"); }

  fs::path cwd_;
  std::optional<t::EnvScope> env_;
  TerminalRouteInput in_;
};

// Of the seven rows two survive. The second and third belong to this run, the third through
// `session_id` because its `jiv_id` is a number; the fifth is another node's, the sixth names no
// session and the last has no reason.
TEST_F(TerminalRoute, ALedgerYieldsPriorsOfTheNodeFromOtherSessions) {
  in_.node = "n-1";
  auto ledger_rows = *json_text::parse(R"([
    {"graph_node_id":"n-1","jiv_id":"s-1","termination_reason":"Budget"},
    {"graph_node_id":"n-1","jiv_id":"s-2","termination_reason":"Budget"},
    {"graph_node_id":"n-1","jiv_id":7,"session_id":"s-2","termination_reason":"Budget"},
    {"graph_node_id":"n-1","jiv_id":7,"session_id":"s-3","termination_reason":"DoneBatched"},
    {"graph_node_id":"n-2","jiv_id":"s-4","termination_reason":"Budget"},
    {"graph_node_id":"n-1","termination_reason":"Budget"},
    {"graph_node_id":"n-1","jiv_id":"s-5"}
  ])");
  EXPECT_EQ(ledger_priors(in_, ledger_rows), (std::vector<Prior>{{"s-1", "Budget"}, {"s-3", "DoneBatched"}}));
  // Without a node there is nothing to match on, so even a full ledger gives no priors.
  in_.node.reset();
  EXPECT_TRUE(ledger_priors(in_, ledger_rows).empty());
}

// Covers the Budget text with each piece present, then the fallback text when no piece applies.
TEST_F(TerminalRoute, TheEvidencePieces) {
  in_.reason = "Budget";
  in_.elapsed_minutes = 42;
  in_.postmortem = "pm.md";
  // The run is matched by either id field, so both costs count: 1.255 + 2. The sum is held as a
  // double just under 3.255, which is why two decimals give $3.25.
  ledger(R"([{"jiv_id":"s-2","cost_usd":1.255},{"session_id":"s-2","cost_usd":2}])");
  // The latest termination row of this run, whichever journal holds it.
  t::write_file(in_.global_events,
                R"({"ts":"2026-01-01T00:00:02.000Z","type":"termination","data":{"session_id":"s-2","axis":"cost","value":9.5,"cap":9}})"
                "\n"
                R"({"ts":"2026-01-01T00:00:09.000Z","type":"termination","data":{"session_id":"s-9","axis":"x","value":1}})"
                "\n");
  t::write_file(in_.run_events,
                R"({"ts":"2026-01-01T00:00:03.000Z","type":"termination","data":{"session_id":"s-2","axis":"turns","value":"41"}})"
                "\n");
  // This run's row at second 3 beats its row at second 2 in the global journal, and the row at
  // second 9 belongs to s-9. The winning row has no cap, so no cap is printed.
  EXPECT_EQ(terminal_evidence(in_), "axis=turns value=\"41\"; spend=$3.25; elapsed=42min; postmortem=pm.md");
  fs::remove(in_.run_events);
  // With the run journal gone, the global row at second 2 is the latest left for this run, and its
  // cap appears.
  EXPECT_EQ(terminal_evidence(in_), "axis=cost value=9.5 cap=9; spend=$3.25; elapsed=42min; postmortem=pm.md");

  TerminalRouteInput aborted = in_;
  aborted.reason = "Aborted";
  aborted.elapsed_minutes.reset();
  // A blank postmortem adds no piece. With the elapsed time cleared and a reason other than
  // Budget, the list is empty and the fallback text is used.
  aborted.postmortem = "  ";
  aborted.node = "node-7";
  EXPECT_EQ(terminal_evidence(aborted), "terminal Aborted on node node-7");
  aborted.node.reset();
  EXPECT_EQ(terminal_evidence(aborted), "terminal Aborted");
}

// Calls the route twice with the same run and reason and checks that the second call leaves both
// the blocked rows and the router's rows as they were.
TEST_F(TerminalRoute, OneRowAndOneDistressPerRunAndReason) {
  in_.reason = "NoProgress";
  in_.node = "n-1";
  // A blank postmortem is stored unchanged in the row but does not count as evidence, so the
  // expected evidence below is the fallback text.
  in_.postmortem = " ";
  EXPECT_EQ(route_terminal(in_), HelpClass::stuck);
  auto run_rows = blocked();
  ASSERT_EQ(run_rows.size(), 1u);
  ASSERT_EQ(rows(in_.global_events, "blocked").size(), 1u);
  const Json& row = run_rows[0];
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  // The order matters here as well as the set of keys; `node` comes last because it is appended
  // only when the run has one.
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "v", "type", "source", "run", "data", "node"}));
  EXPECT_EQ(row["source"], "finalize");
  EXPECT_EQ(row["data"], *json_text::parse(R"({"reason":"terminal NoProgress","kind":"terminal","class":"stuck",)"
                                           R"("postmortem":" ","turn":"terminal:NoProgress","rung":2,)"
                                           R"("evidence":"terminal NoProgress on node n-1"})"));
  // Kept as a baseline: the test needs at least one router row now and the same number after the
  // repeat, not a particular count.
  const size_t routed = help_routes().size();
  EXPECT_GE(routed, 1u);
  // A second call finds its turn key: nothing more is written or routed.
  EXPECT_EQ(route_terminal(in_), std::nullopt);
  EXPECT_EQ(blocked().size(), 1u);
  EXPECT_EQ(help_routes().size(), routed);
  // A reason that is not routed writes nothing at all.
  in_.run = "s-3";
  in_.reason = "DonePRGreen";
  // The run is new, so no turn key stands in the way; the reason alone makes the route return
  // none.
  EXPECT_EQ(route_terminal(in_), std::nullopt);
  EXPECT_EQ(blocked().size(), 1u);
}

// Follows one node through several endings, counting the rows in the run journal after each: 1, 3,
// 4 and 5. The runs share the same journal files, which is how a later run finds the earlier one's
// row.
TEST_F(TerminalRoute, ThePairOfASecondTerminalOnTheNode) {
  in_.reason = "NoProgress";
  in_.node = "n-1";
  in_.run = "s-1";
  in_.postmortem = "first.md";
  // Priors in the ledger alone make no pair: no other run's terminal row is on record.
  ledger(R"([{"graph_node_id":"n-1","jiv_id":"s-0","termination_reason":"Budget"}])");
  route_terminal(in_);
  // The earlier-run lookup found nothing, so s-1 adds only its own terminal row.
  ASSERT_EQ(blocked().size(), 1u);

  in_.run = "s-2";
  in_.postmortem.reset();
  in_.elapsed_minutes = 5;
  EXPECT_EQ(route_terminal(in_), HelpClass::stuck);
  auto all = blocked();
  // One row from s-1, then the terminal row of s-2, then its pair; the pair is appended last,
  // hence index 2.
  ASSERT_EQ(all.size(), 3u);
  const Json& pair = all[2];
  EXPECT_EQ(pair["run"], "s-2");
  EXPECT_EQ(pair["data"]["class"], "question");
  EXPECT_EQ(pair["data"]["reason"], "terminal pair");
  EXPECT_EQ(pair["data"]["turn"], "terminal-pair:n-1");
  EXPECT_EQ(pair["data"]["rung"], 0);
  // "first.md" is read back from the row s-1 wrote, while "unrecorded" stands for s-2, whose
  // postmortem was cleared. The closing part is the evidence of the s-2 terminal itself.
  EXPECT_EQ(pair["data"]["evidence"],
            "second non-delivery terminal on node n-1 (prior run s-1); postmortems: first.md and unrecorded; this "
            "run: elapsed=5min");
  // Another reason of the same run routes again, but the node's pair is written once per run.
  in_.reason = "Aborted";
  route_terminal(in_);
  // `terminal:Aborted` is a new turn key and adds one row, but `terminal-pair:n-1` is already on
  // record for s-2.
  EXPECT_EQ(blocked().size(), 4u);

  // A pair is never written for the question a third unreviewed ending raises.
  TerminalRouteInput third = in_;
  third.run = "s-9";
  third.reason = "DoneUnreviewed";
  ledger(R"([{"graph_node_id":"n-1","jiv_id":"a","termination_reason":"DoneAwaitingReview"},
            {"graph_node_id":"n-1","jiv_id":"b","termination_reason":"DoneAwaitingReview"}])");
  // Two waiting priors make this a question with `pair_allowed` false. The node already has
  // terminal rows from other runs, so that flag alone keeps the count from rising by two.
  EXPECT_EQ(route_terminal(third), HelpClass::question);
  EXPECT_EQ(blocked().size(), 5u);
}

TEST_F(TerminalRoute, TextsAreCutAtFiveHundredCharacters) {
  in_.reason = "Aborted";
  in_.node = "n";
  std::string pm;
  for (int i = 0; i < 300; ++i) pm += "\xc3\xa9";  // é, two bytes each
  in_.postmortem = pm;
  route_terminal(in_);
  auto row = blocked();
  ASSERT_EQ(row.size(), 1u);
  const std::string evidence = row[0]["data"]["evidence"];
  // The label is 11 characters, so the evidence is 11 + 300 = 311 characters but 611 bytes. It
  // matches only if the cap counts code points, because a cut at 500 bytes would shorten it.
  EXPECT_EQ(evidence, "postmortem=" + pm.substr(0, (500 - 11) * 2));
  EXPECT_EQ(row[0]["data"]["postmortem"], pm) << "the postmortem itself is kept whole";
}

// Adds real claims from the claim store to the route fixture, so release is judged by the stored
// state and not by a return value.
class TerminalClaim : public TerminalRoute {
 protected:
  // An ASSERT here leaves only this helper, not the test that called it.
  void hold(const std::string& key, const std::string& holder) {
    auto dir = claims_root::claims_dir(key, std::nullopt);
    ASSERT_TRUE(dir) << dir.error();
    auto seeded = claims::testing::seed(*dir, {claims::testing::ttl_claim(key, holder)});
    ASSERT_TRUE(seeded) << seeded.error();
  }
  bool held(const std::string& key) {
    // Any state other than Free counts as held.
    return claims::status(key, std::nullopt).first != claims::ClaimState::Free;
  }
};

// Each step uses a run and reason not yet recorded, because a repeated turn key would end the
// route before it reaches the claim.
TEST_F(TerminalClaim, ReleasedOnlyForAnInstruction) {
  // A first budget terminal waits: the claim stays.
  hold("node:n-1", "s-2");
  in_.node = "n-1";
  in_.reason = "Budget";
  route_terminal(in_);
  // Budget without priors is rung 0 of the budget class, which the router answers with a timer, so
  // the release is skipped.
  EXPECT_TRUE(held("node:n-1"));
  // An instruction lets the node go: its claim by the run's holder is released.
  in_.reason = "NoProgress";
  route_terminal(in_);
  // No key or holder is given, so they default to `node:n-1` and the run "s-2", the pair that was
  // seeded above.
  EXPECT_FALSE(held("node:n-1"));

  // A given key and holder (trimmed) are used as given.
  hold("lease:x", "owner-1");
  TerminalRouteInput keyed = in_;
  keyed.run = "s-5";
  keyed.claim_key = "lease:x";
  keyed.claim_holder = "  owner-1 ";
  route_terminal(keyed);
  // The claim's holder differs from the run "s-5", so the release works only if the given holder
  // is used, and used trimmed.
  EXPECT_FALSE(held("lease:x"));

  // With neither key nor node nothing is released; an empty key is reported, not used.
  hold("node:n-9", "s-6");
  TerminalRouteInput bare = in_;
  bare.run = "s-6";
  bare.node.reset();
  route_terminal(bare);
  // The run matches this claim's holder, so the claim stays only because no key can be formed
  // without a node.
  EXPECT_TRUE(held("node:n-9"));
  TerminalRouteInput empty = bare;
  empty.run = "s-7";
  // Set but empty, so it does not count as absent and reaches the check that reports it.
  empty.claim_key = "";
  ::testing::internal::CaptureStderr();
  route_terminal(empty);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Searched for within the output, so other lines on standard error do not fail the test.
  EXPECT_NE(err.find("terminal-route: claim release failed (non-fatal): key and holder must be non-empty\n"),
            std::string::npos)
      << err;
}

TEST_F(TerminalRoute, AJournalThatCannotBeWrittenIsReportedAndTheOtherStillWritten) {
  in_.reason = "Aborted";
  // Its directory is a regular file: nothing can be created below it.
  t::write_file(t::tree() / "flat", "");
  in_.run_events = t::tree() / "flat" / "run.jsonl";
  ::testing::internal::CaptureStderr();
  // The class is returned as usual: a failed append does not stop the route or change its result.
  EXPECT_EQ(route_terminal(in_), HelpClass::unclassified);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("terminal-route: blocked write to " + in_.run_events.string() + " failed (non-fatal): "),
            std::string::npos)
      << err;
  // The run journal is tried first, so this row shows that the loop goes on after a failure.
  EXPECT_EQ(rows(in_.global_events, "blocked").size(), 1u);
}

}  // namespace
}  // namespace jiv::terminal_route
