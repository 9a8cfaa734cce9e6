/*
 * Pins the report's wording, order and exit status by building inputs by hand and comparing exact
 * lines or JSON. Most tests call the text and object builders directly and need no output capture.
 * The last one runs report_leg itself and reads the journal back, so it depends on the scheduler
 * variable and on JIV_STATE_DIR being set. A change to a printed phrase is expected to break a
 * test here.
 */
#include "backlog/reconcile/report.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::reconcile {
namespace {

using Lines = std::vector<std::string>;

// Leaves error, kind, remedy and the optional paths unset. The failure test starts from this
// record too and overwrites its state.
MergeDriftRecord candidate(const std::string& id, std::int64_t pr, std::optional<std::string> url = std::nullopt) {
  MergeDriftRecord r;
  r.node_id = id;
  r.pr_number = pr;
  r.pr_url = std::move(url);
  r.state = "MERGED";
  return r;
}

// The input starts with the unknown kind to show that known kinds still come first and odd_kind
// moves to the end.
TEST(ReconcileReport, TheHeldBlockGroupsKindsInTheirOrder) {
  std::vector<Held> held{{"ab-3", "custom detail", "odd_kind"},
                         {"ab-1", "reopened after PR #4 merged: x", "reopen_held"},
                         {"ab-2", "first\r\nsecond", "promise_unmet"},
                         {"ab-4", "", "promise_unmet"}};
  // ab-4 has an empty detail, so its line ends in a colon and a blank. promise_unknown has no
  // nodes and so no header.
  EXPECT_EQ(summarize_promise_held(held, false),
            "Held 2 node(s) open (merged PR, unmet plan promise):\n"
            "  ab-2: first\n"
            "  ab-4: \n"
            "Held 1 node(s) open (deliberate reopen postdates the merge):\n"
            "  ab-1: reopened after PR #4 merged: x\n"
            "Held 1 node(s) open (odd_kind):\n"
            "  ab-3: custom detail");
  EXPECT_EQ(summarize_promise_held({{"ab-1", "d", "promise_unknown"}}, true),
            "Holding 1 node(s) open (ship count unconfirmed, retryable read failure):\n  ab-1: d");
  // Nothing held gives no block at all, not an empty string, so render_human adds no blank line to
  // err.
  EXPECT_FALSE(summarize_promise_held({}, false));
}

// Repeats and disorder go in: ab-2 is passed twice and must give one row after ab-1.
TEST(ReconcileReport, PreviewRowsAndTheReparentLine) {
  auto rows = preview_rows({"ab-2", "ab-1", "ab-2"}, {"ab-5"}, {}, {{"ab-9", "ab-1"}, {"ab-9", std::nullopt}});
  std::string dumped;
  for (const auto& r : rows) dumped += r.dump() + "\n";
  // ab-9 appears twice because its two parents differ, and the null parent sorts first. The dumps
  // also fix the order of keys within a row.
  EXPECT_EQ(dumped,
            "{\"kind\":\"epic\",\"id\":\"ab-1\"}\n{\"kind\":\"epic\",\"id\":\"ab-2\"}\n"
            "{\"kind\":\"contained\",\"id\":\"ab-5\"}\n"
            "{\"kind\":\"reparent\",\"id\":\"ab-9\",\"parent\":null}\n"
            "{\"kind\":\"reparent\",\"id\":\"ab-9\",\"parent\":\"ab-1\"}\n");
  EXPECT_EQ(reparent_receipt_line({{"a", "b"}, {"c", std::nullopt}}, "Would "),
            "Would re-parent 2 stranded child(ren) under terminal parents: a -> b, c -> (none)");
  // An empty prefix switches to the past tense, in lower case.
  EXPECT_EQ(reparent_receipt_line({{"a", "b"}}, ""), "re-parented 1 stranded child(ren) under terminal parents: a -> b");
}

// Fills just the fields the in-sync check skips, so adding one of them to that check fails here.
TEST(ReconcileReport, WhatTheInSyncTestIgnores) {
  ReportInputs in;
  in.close_result = CloseResult{};
  in.close_result->reparented = {{"ab-1", std::nullopt}};
  in.closure_bound = {"ab-2"};
  in.open_binding_advisories = {"advice"};
  in.outcomes.epics_waiting = {Json::object()};
  auto r = render_human(in);
  EXPECT_EQ(r.out, Lines{"No merged-PR drift found. Backlog is in sync."});
  EXPECT_TRUE(r.err.empty());
  // The human text hides the move while the JSON still reports it with a null parent.
  EXPECT_EQ(report_object(in)["reparented"], Json::parse(R"([{"node_id":"ab-1","parent":null}])"));
}

TEST(ReconcileReport, TheHumanLinesOfAnApplyPass) {
  ReportInputs in;
  in.sweep.candidates = {candidate("ab-1", 3)};
  in.close_result = CloseResult{};
  // Three entries with one repeat must be reported as 2, in sorted order.
  in.close_result->contained_closed = {"ab-8", "ab-7", "ab-8"};
  in.close_result->parents_closed = {"ab-e"};
  in.outcomes.reclaimed = {{"ab-4", "blocked", "open"}};
  // The second entry has no node_id and a fractional number, so both fallbacks show: "?" and 0.
  in.outcomes.reverted = {Json{{"node_id", "ab-5"}, {"revert_pr", 12}}, Json{{"revert_pr", 1.5}}};
  // Candidates but no closed rows: the header counts 0 and no retro line follows.
  auto r = render_human(in);
  // No closed node was listed, so the contained line reads "Closed" and "already-merged delivery
  // units", not "Also closed" and "those PRs".
  EXPECT_EQ(r.out, (Lines{"Closed 0 node(s):",
                          "Closed 2 contained node(s) shipped inside already-merged delivery units (cost stays on the "
                          "delivery unit): ab-7, ab-8",
                          "Auto-closed 1 container epic(s) (all children complete): ab-e", "reclaimed ab-4: blocked -> open",
                          "Stamped 2 node(s) reverted:", "  ab-5  revert PR #12", "  ?  revert PR #0"}));

  // One closed row is now added to the same inputs; it brings the retro line and changes the
  // wording of the contained line.
  in.closed_rows = {Json{{"node_id", "ab-1"}, {"pr_number", 3}, {"plan_stamped", true}}};
  r = render_human(in);
  // Stops the test before the indexing below if lines are missing.
  ASSERT_GE(r.out.size(), 4u);
  EXPECT_EQ(r.out[1], "  ab-1  PR #3 (plan stamped)");
  // Compares just the start, because the rest is a path that depends on the machine.
  EXPECT_EQ(r.out[2].rfind("Retro sentinels written under ", 0), 0u);
  EXPECT_EQ(r.out[3].rfind("Also closed 2 contained node(s) shipped inside those PRs", 0), 0u);
}

TEST(ReconcileReport, TheDryRunLinesAndOutsideTextMadeVisible) {
  ReportInputs in;
  in.dry_run = true;
  // The first has no URL, so no blanks may trail after MERGED. The second URL holds an escape
  // sequence that would clear a terminal and must come out as visible text.
  in.sweep.candidates = {candidate("ab-1", 3), candidate("ab-2", 4, "https://x/\x1b[2J")};
  in.preview = Preview{};
  in.preview->rows = preview_rows({}, {"ab-6"}, {"ab-7"}, {});
  // Carried nodes are missing from the dry-run lines below but present in the JSON check at the
  // end.
  in.preview->carried = {"ab-9"};
  auto r = render_human(in);
  EXPECT_EQ(r.out, (Lines{"Would close 2 node(s) (dry-run, nothing mutated):", "  ab-1  PR #3 MERGED",
                          "  ab-2  PR #4 MERGED  https://x/\\x1b[2J",
                          "Would close 1 contained node(s) shipped inside those PRs: ab-6",
                          "Would release 1 contained node(s) without matching PR evidence: ab-7"}));
  // There is no close result, so the preview is the source of the carried list.
  EXPECT_EQ(report_object(in)["carried_stamped"], Json::array({"ab-9"}));
}

TEST(ReconcileReport, FailuresGoToStderrAndExitFourInBothModes) {
  ReportInputs in;
  auto bad = candidate("ab-1", 7);
  bad.state = "UNKNOWN";
  bad.error = "gh: Not Found (HTTP 404)";
  bad.kind = "not_found";
  bad.remedy = "check the PR number";
  in.sweep.failures = {bad};
  // pr_number is a string here, as the renderer reads it. With no remedy given, the expected entry
  // still ends in a newline and four blanks.
  in.sweep.supersession_evidence_failures = {Json{{"successor", "ab-2"}, {"pr_number", "5"}, {"error", "down"}}};
  // A missing warning text leaves "ab-3: " and does not drop the entry.
  in.promise_warnings = {Json{{"node_id", "ab-3"}}};
  auto r = render_human(in);
  EXPECT_EQ(r.status, 4);
  // Failures alone put nothing on stdout, and the in-sync line must not appear either.
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, (Lines{"Promise ship-count warnings:", "  ab-3: ", "Supersession evidence reads failed:",
                          "  ab-2 PR #5: down\n    ", "1 node(s) could not be resolved:",
                          "  ab-1  PR #7: gh: Not Found (HTTP 404)", "    check the PR number"}));
  in.json = true;
  auto obj = report_object(in);
  const Json failures = Json::parse(
      R"j([{"node_id":"ab-1","pr_number":7,"error":"gh: Not Found (HTTP 404)","kind":"not_found","remedy":"check the PR number"}])j");
  EXPECT_EQ(obj["failures"], failures);
  EXPECT_EQ(report_status(in.sweep), 4);
  // The promise warning stays in place while both failure lists are cleared, so the 0 below shows
  // that warnings do not affect the status.
  in.sweep.failures.clear();
  in.sweep.supersession_evidence_failures.clear();
  EXPECT_EQ(report_status(in.sweep), 0);
}

TEST(ReconcileReport, HeldEntriesByKindInJsonAndOtherKindsLeftOut) {
  ReportInputs in;
  // The two-line detail must arrive whole as the reason, unlike in the human block.
  in.held = {{"ab-1", "a\nb", "promise_unknown"}, {"ab-2", "x", "odd"}};
  auto obj = report_object(in);
  EXPECT_EQ(obj["promise_unknown"], Json::parse(R"([{"node_id":"ab-1","reason":"a\nb"}])"));
  EXPECT_TRUE(obj["promise_unmet"].empty());
  // Searches the whole dump, so the unlisted kind may not turn up under another key either.
  EXPECT_EQ(obj.dump().find("\"odd\""), std::string::npos);
}

// A pass a control-plane scheduler started journals one tick in the state
// root's journal after its JSON report, carrying the scheduler word untrimmed.
TEST(ReconcileReport, AScheduledJsonPassJournalsItsTick) {
  namespace t = jiv::testing;
  const auto journal = std::filesystem::path(std::getenv("JIV_STATE_DIR")) / "events.jsonl";
  // Reads the journal afresh on each call and keeps the data part of the tick rows. A failed query
  // looks the same as no ticks.
  auto ticks = [&] {
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({"control_plane_tick"}));
    std::vector<Json> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(Json::parse(r.line)["data"]);
    return out;
  };
  // One run of report_leg: the inputs and the tick expected from them. The first three cases have
  // no usable scheduler, being unset, blank and invalid UTF-8; the fourth has one but runs in
  // human mode.
  struct Case {
    std::optional<std::string> scheduler;
    bool json;
    std::size_t closed, failures;
    std::optional<Json> tick;  // none: no row
  } cases[] = {
      {std::nullopt, true, 1, 0, std::nullopt},
      {" \t", true, 1, 0, std::nullopt},
      {"\xff", true, 1, 0, std::nullopt},
      {" cron ", false, 1, 0, std::nullopt},
      {" cron ", true, 2, 1,
       Json::parse(R"({"arm":"auto_continue","scheduler":" cron ","acted":2,"interval_s":1800,"skip_reason":null,)"
                   R"("detail":"closed=2 healed=0 failures=1"})")},
      {"launchd", true, 0, 0,
       Json::parse(R"({"arm":"auto_continue","scheduler":"launchd","acted":0,"interval_s":1800,)"
                   R"("skip_reason":"no-web-merges","detail":"closed=0 healed=0 failures=0"})")},
  };
  // The journal is not cleared between cases, so the count grows: it stays 0 through the first
  // four, then becomes 1 and 2.
  std::size_t expected = 0;
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so it must be declared before report_leg is called.
    t::EnvScope env("JIV_CONTROL_PLANE_SCHEDULER", c.scheduler);
    ReportInputs in;
    in.json = c.json;
    // The rows lack node_id and pr_number, which is enough because the tick uses just their
    // number.
    in.closed_rows.assign(c.closed, Json{{"id", "ab-1"}});
    in.sweep.failures.assign(c.failures, candidate("ab-9", 9));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Runs between the capture calls so the printed reports stay out of the test log.
    const int status = report_leg(in);
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    // The status follows the failures alone, whether or not a tick was written.
    EXPECT_EQ(status, c.failures ? 4 : 0);
    auto rows = ticks();
    const std::string label = c.scheduler.value_or("(unset)") + (c.json ? " json" : " human");
    if (c.tick) ++expected;
    // Checked for cases without a tick too, which proves they added no row. It also guards the
    // back() call below from an empty list.
    ASSERT_EQ(rows.size(), expected) << label;
    if (c.tick) {
      EXPECT_EQ(rows.back(), *c.tick) << label;
    }
  }
}

}  // namespace
}  // namespace jiv::backlog::reconcile
