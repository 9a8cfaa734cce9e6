/*
 * Pins the row rules as tables of facts and expected answers, so changing a rule or the order of
 * its checks shows up as a named row. The resume and liveness tests loop over such rows and trace
 * each row's name; the others call the functions directly with literal values. The activity and
 * slot-name tests are sequences instead: each step builds on the state left by earlier calls on
 * the same object, so their lines cannot be reordered.
 */
#include "mux/records/row_rules.h"

#include <gtest/gtest.h>

namespace jiv::proto {
namespace {

// An attach id alone is enough for drive. Harness names match by exact case, so `Claude` falls
// through to locate just as a missing harness does.
TEST(RowRules, Reach) {
  EXPECT_EQ(reach_for("ses_1", std::nullopt), Reach::drive);
  EXPECT_EQ(reach_for(std::nullopt, "codex"), Reach::follow);
  EXPECT_EQ(reach_for(std::nullopt, "claude"), Reach::follow);
  EXPECT_EQ(reach_for(std::nullopt, "Claude"), Reach::locate);
  EXPECT_EQ(reach_for(std::nullopt, std::nullopt), Reach::locate);
}

// Several rows break two facts at once to fix which check speaks first: live elsewhere, then
// harness, then its resume form, then session id, and liveness last. With `has_harness` and
// `has_session_id` both false, for example, the answer must be `missing_harness`.
TEST(RowRules, ResumeRuleInItsOrder) {
  // The baseline is a resumable row. Its `liveness` stays at the default `unconfirmed`, which
  // shows that `exited` by itself satisfies the liveness step.
  ResumeFacts ready;
  ready.has_harness = ready.harness_resumes = ready.has_session_id = true;
  ready.exited = true;
  using R = AgentNoPaneReason;
  struct Row {
    const char* name;
    std::function<void(ResumeFacts&)> change;
    ResumeVerdict verdict;
  };
  // The last two rows bound the effect of an attach id: it removes the reason from a row that has
  // not exited, which still is not resumable, but leaves `missing_session_id` in place on an
  // exited one.
  const std::vector<Row> rows = {
      {"exited with everything", [](auto&) {}, {std::nullopt, true}},
      {"live elsewhere first", [](auto& f) { f.live_elsewhere = true; f.has_harness = false; }, {R::live_paneless, false}},
      {"no harness", [](auto& f) { f.has_harness = false; f.has_session_id = false; }, {R::missing_harness, false}},
      {"harness without resume", [](auto& f) { f.harness_resumes = false; f.has_session_id = false; },
       {R::unsupported_harness, false}},
      {"no session id", [](auto& f) { f.has_session_id = false; }, {R::missing_session_id, false}},
      {"confirmed dead", [](auto& f) { f.exited = false; f.liveness = Liveness::dead; }, {std::nullopt, true}},
      {"confirmed alive", [](auto& f) { f.exited = false; f.liveness = Liveness::alive; }, {R::live_paneless, false}},
      {"unconfirmed", [](auto& f) { f.exited = false; }, {R::liveness_unmeasured, false}},
      {"attach id hides the reason of a live row", [](auto& f) { f.exited = false; f.has_attach_id = true; },
       {std::nullopt, false}},
      {"attach id of an exited row keeps it", [](auto& f) { f.has_attach_id = true; f.has_session_id = false; },
       {R::missing_session_id, false}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh copy per row keeps one row's change from leaking into the next.
    ResumeFacts f = ready;
    r.change(f);
    EXPECT_EQ(resume_verdict(f), r.verdict);
  }
}

// Separates the two outputs: `exited` follows the status word, while `liveness` follows the proof.
// A failed or orphaned row is therefore not exited even when its pid is proven dead, and an exited
// row can remain unconfirmed.
TEST(RowRules, LivenessRule) {
  std::vector<int64_t> probed;
  // Stands in for the process check: 100 is dead, 200 alive and others, such as 300, unknown. It
  // records each pid asked for, so the end of the test can tell which were probed.
  auto probe = [&](int64_t pid) {
    probed.push_back(pid);
    return pid == 100 ? PidState::dead : pid == 200 ? PidState::alive : PidState::unknown;
  };
  struct Row {
    const char* name;
    LivenessFacts facts;
    bool exited;
    Liveness liveness;
  };
  const uint64_t now = 10'000;
  // An exited row with neither short id nor pid counts as dead; either one leaves something
  // unproven, so it becomes unconfirmed until a probe says dead. Measurements are accepted up to
  // 120 seconds old: at `now - 120` the word `unmeasured` overrides a running row, at `now - 121`
  // the word `dead` is ignored. One stamped after `now` is ignored too, so the failed row falls
  // back to unconfirmed.
  const std::vector<Row> rows = {
      {"exited without ids", {"exited", false, std::nullopt, {}, {}, now}, true, Liveness::dead},
      {"permanent-dead spelling", {"permanent-dead", false, std::nullopt, {}, {}, now}, true, Liveness::dead},
      {"exited with a short id", {"permanent_dead", true, std::nullopt, {}, {}, now}, true, Liveness::unconfirmed},
      {"exited, pid proven dead", {"exited", false, 100, {}, {}, now}, true, Liveness::dead},
      {"exited, pid 1", {"exited", false, 1, {}, {}, now}, true, Liveness::unconfirmed},
      {"failed, pid alive", {"failed", false, 200, {}, {}, now}, false, Liveness::alive},
      {"orphaned, pid dead", {"orphaned", false, 100, {}, {}, now}, false, Liveness::dead},
      {"orphaned, pid unknown", {"orphaned", false, 300, {}, {}, now}, false, Liveness::unconfirmed},
      {"failed without pid", {"failed", false, std::nullopt, {}, {}, now}, false, Liveness::unconfirmed},
      {"running", {"running", false, std::nullopt, {}, {}, now}, false, Liveness::alive},
      {"fresh measurement overrides", {"running", false, std::nullopt, "unmeasured", now - 120, now}, false,
       Liveness::unconfirmed},
      {"stale measurement ignored", {"running", false, std::nullopt, "dead", now - 121, now}, false, Liveness::alive},
      {"future measurement ignored", {"failed", false, std::nullopt, "alive", now + 1, now}, false,
       Liveness::unconfirmed},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const LivenessReading got = liveness_of(r.facts, probe);
    EXPECT_EQ(got.exited, r.exited);
    EXPECT_EQ(got.liveness, r.liveness);
    EXPECT_EQ(got.unmeasured(), r.liveness == Liveness::unconfirmed);
  }
  EXPECT_EQ(std::count(probed.begin(), probed.end(), 1), 0);  // a pid below 2 is never probed
}

// Covers three small text rules. Minutes are whole minutes rounded down, so 1799 s reads 29m, and
// the window includes its end: 1800 s still gives 30m while 1801 s gives nothing.
TEST(RowRules, LoopReasonAndOutsideWordsAndSubline) {
  EXPECT_EQ(loop_check_reason(0), "loop 0s ago");
  EXPECT_EQ(loop_check_reason(59), "loop 59s ago");
  EXPECT_EQ(loop_check_reason(60), "loop 1m ago");
  EXPECT_EQ(loop_check_reason(1799), "loop 29m ago");
  EXPECT_EQ(loop_check_reason(1800), "loop 30m ago");
  EXPECT_EQ(loop_check_reason(1801), std::nullopt);

  EXPECT_EQ(outside_words(OutsideState::stopping, std::nullopt), (OutsideWords{"stopping\u2026", false}));
  EXPECT_EQ(outside_words(OutsideState::stopped, std::nullopt), (OutsideWords{std::nullopt, true}));
  EXPECT_EQ(outside_words(OutsideState::removing, std::nullopt), (OutsideWords{"removing\u2026", false}));
  // A failure text replaces the default `stop failed` wording. Of the five states, `stopped` is
  // the one that sets `exited`, and it carries no reason.
  EXPECT_EQ(outside_words(OutsideState::failed, "kill refused"), (OutsideWords{"kill refused", false}));
  EXPECT_EQ(outside_words(OutsideState::failed, std::nullopt), (OutsideWords{"stop failed", false}));
  EXPECT_EQ(outside_words(OutsideState::unknown, std::nullopt), (OutsideWords{"state unknown", false}));

  EXPECT_EQ(subline("fixing tests", "jiv", std::nullopt, "w"), "fixing tests \u00b7 jiv");
  EXPECT_EQ(subline(std::nullopt, "jiv", std::nullopt, "w"), "jiv");
  EXPECT_EQ(subline("fixing", std::nullopt, std::nullopt, "w"), "fixing");
  EXPECT_EQ(subline(std::nullopt, std::nullopt, std::nullopt, "w"), std::nullopt);
  EXPECT_EQ(subline(std::nullopt, "jiv", "Refactor", "w"), "Refactor \u00b7 jiv");
  // A title equal to the row's name is dropped, since the card would otherwise show the same word
  // twice.
  EXPECT_EQ(subline(std::nullopt, "jiv", "w", "w"), "jiv");
  EXPECT_EQ(subline(std::nullopt, std::nullopt, "Refactor", "w"), "Refactor");
}

// Follows one ring through its sampling, clamping, length limit and expiry; each expected pair is
// (calls, errors) since the previous counts.
TEST(RowRules, ActivitySamples) {
  ActivityRings rings;
  EXPECT_EQ(rings.samples("a"), std::nullopt);
  rings.observe("a", 3, 0, 100);  // a new ring counts from zero
  rings.observe("a", 9, 0, 104);  // too soon: no sample, counts kept
  rings.observe("a", 2, 1, 105);  // fewer calls than before floor at 0
  // The rise is 1004 - 2 = 1002 calls, which is held at 255 to fit the `uint8_t` sample.
  rings.observe("a", 1004, 1, 110);
  auto s = rings.samples("a");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::vector<std::pair<uint8_t, uint8_t>>{{3, 0}, {0, 1}, {255, 0}}));
  // Ten more samples follow the first three, but the ring keeps 8, so those from i = 2 to 9
  // remain. The zero difference at i = 0 has been pushed out, and the front is {1, 0}.
  for (uint64_t i = 0; i < 10; ++i) rings.observe("a", 1004 + i, 1, 120 + i * 5);
  s = rings.samples("a");
  ASSERT_EQ(s->size(), 8u);
  EXPECT_EQ(s->front(), (std::pair<uint8_t, uint8_t>{1, 0}));
  rings.observe("b", 1, 1, 200);
  // The last sample of `a` was at 120 + 45 = 165. An idle time of 599 s keeps the ring and exactly
  // 600 s drops it; `b`, sampled at 200, is then 565 s idle and stays.
  rings.forget_idle(120 + 9 * 5 + 599);
  EXPECT_TRUE(rings.samples("a"));
  rings.forget_idle(120 + 9 * 5 + 600);
  EXPECT_FALSE(rings.samples("a"));
  EXPECT_TRUE(rings.samples("b"));
}

// The `p{n}` counter moves only when `other` is called, so the first such slot is `p1` although
// two names came before it. An agent called `p2` takes that name first, and the second unnamed
// slot becomes `p2#2` rather than skipping to `p3`.
TEST(RowRules, CapturedSlotNames) {
  SlotNamer n;
  EXPECT_EQ(n.portal(3), "portal3");
  EXPECT_EQ(n.agent("ses_a"), "ses_a");
  EXPECT_EQ(n.other(), "p1");
  EXPECT_EQ(n.agent("ses_a"), "ses_a#2");
  EXPECT_EQ(n.agent("p2"), "p2");
  EXPECT_EQ(n.other(), "p2#2");
  EXPECT_EQ(n.agent("ses_a"), "ses_a#3");
}

}  // namespace
}  // namespace jiv::proto
