/*
 * Pins the exact wording and precedence of the hold and retirement texts, mostly through tables
 * that pair an input with the full expected string. The keep-reason table also mirrors the order
 * and size of the KeepReason variant, so it has to change together with that type. Times are fixed
 * numbers passed to the functions, which makes the age and liveness results independent of the
 * real clock.
 */
#include "gc/sweep/hold_words.h"

#include <gtest/gtest.h>

namespace jiv::gc_sweep::hold_words_tests {
namespace {

using node_route::NodeSource;

// Walks the three sources in order of preference, with both an unparsable and an empty birth
// ending as unmeasured.
TEST(HoldAge, TheProbeFirstThenTheRowsBirthThenNothing) {
  const std::int64_t now = 1'767'225'600;  // 2026-01-01T00:00:00Z
  struct Case {
    const char* name;
    std::optional<std::int64_t> probe;
    const char* created_at;
    HoldAge want;
  };
  // The first row would come out unmeasured if the birth were consulted, so it shows that the
  // probe is enough by itself. 23:00 on the last day of December is one hour before now, hence
  // 3600; the second of January is a day after it, hence 0.
  const Case cases[] = {
      {"a probe answer wins over an unparsable birth", 90, "yesterday", {90, "transcript quiet"}},
      {"a probe answer wins over a birth", 90, "2025-12-31T00:00:00Z", {90, "transcript quiet"}},
      {"no answer: since the row was created", std::nullopt, "2025-12-31T23:00:00Z", {3600, "row created"}},
      {"a birth in the future counts 0", std::nullopt, "2026-01-02T00:00:00Z", {0, "row created"}},
      {"neither", std::nullopt, "not a time", {std::nullopt, "unmeasured"}},
      {"an empty birth", std::nullopt, "", {std::nullopt, "unmeasured"}},
  };
  // HoldAge compares both members, so a right number with the wrong basis fails too.
  for (const auto& c : cases) EXPECT_EQ(hold_age(c.probe, c.created_at, now), c.want) << c.name;
}

TEST(HoldAge, TheSweepNeverEscalatesAHold) {
  // One very large age and one missing age: neither may set the flag, and both have to reach the
  // Hold unchanged, the missing one as an empty optional and not as 0.
  for (const auto& age : {HoldAge{999'999, "transcript quiet"}, HoldAge{std::nullopt, "unmeasured"}}) {
    Hold h = make_hold("w1", hold_reason::kOpenPr, "N1 #4", age);
    EXPECT_FALSE(h.escalated);
    EXPECT_EQ(h.id, "w1");
    EXPECT_EQ(h.reason, "open pr");
    EXPECT_EQ(h.age_s, age.age_s);
    EXPECT_EQ(h.age_basis, age.basis);
  }
}

// Every keep reason, in the order of the reason type: a hold for the seven that
// hold, with their exact words; nothing for the settled ones.
TEST(KeepHold, EachKeepReasonFilesItsHoldWords) {
  using namespace gc::keep;
  using P = std::optional<std::pair<std::string, std::string>>;
  // The rows follow the alternatives of KeepReason one by one. The expected words are spelled out
  // here instead of taken from hold_reason, so a changed constant shows up as a failure.
  const std::vector<std::pair<gc::KeepReason, P>> cases = {
      {Operator{}, std::nullopt},
      {Teamed{}, std::nullopt},
      {NotSpawn{"adopted"}, std::nullopt},
      {NoProvenance{},
       P{{"no provenance: no source resolved a node (sessions, registry, name, transcript)",
          "no source resolved a node: sessions, registry, name, transcript"}}},
      {NodeConflict{"N1", "N2"}, P{{"sources disagree", "N1 vs N2"}}},
      {PrStateContradicts{"N1", "merged but open"}, std::nullopt},
      {PlanningUnclosed{"N1", "ready"},
       P{{"planning assignment not finished by this session", "N1 ready: no close and no plan written by this session"}}},
      {OpenWork{"N1", "in_progress"}, std::nullopt},
      {OpenWorkStale{"N1", "in_progress"}, std::nullopt},
      {Active{12}, std::nullopt},
      {TranscriptUnresolved{}, P{{"transcript unresolved", "absence is not quiet"}}},
      {GraphUnreadable{}, std::nullopt},
      {OpenDoRow{"N1"}, std::nullopt},
      {OpenPr{"N1", 4}, P{{"open pr", "N1 #4"}}},
      {DeadOpenWork{"N1"}, P{{"dead open work", "N1 in_progress, process gone"}}},
      {LiveClaim{"node:N1 (holder w2)"}, P{{"live claim held", "node:N1 (holder w2)"}}},
  };
  // Adding an alternative to KeepReason fails here until it gets a row, which forces a decision on
  // whether it files a hold.
  ASSERT_EQ(cases.size(), std::variant_size_v<gc::KeepReason>);
  for (size_t i = 0; i < cases.size(); ++i) {
    // Catches a row that is out of order or entered twice, which the size check alone would let
    // through.
    EXPECT_EQ(cases[i].first.index(), i);
    EXPECT_EQ(keep_hold(cases[i].first), cases[i].second) << gc::diagnostic(cases[i].first);
  }
}

TEST(ProbeUnread, TheFourDetails) {
  const std::uint64_t now = 1'767'225'600;
  // Builds a report received exactly at now; only the state, the seq and the time to live differ
  // between cases.
  auto report = [](state::InsideLegState s, std::uint64_t seq, std::optional<std::uint64_t> ttl_ms) {
    state::InsideLegReport r;
    r.state = s;
    r.seq = seq;
    r.received_at = "2026-01-01T00:00:00Z";
    r.ttl_ms = ttl_ms;
    return r;
  };
  const auto live_working = report(state::InsideLegState::Working, 3, std::nullopt);
  // With a time to live of 0 the report has lapsed when it is asked about ten seconds later, while
  // the one above, with no time to live, still counts as live.
  const auto lapsed_working = report(state::InsideLegState::Working, 3, 0);
  const auto blocked = report(state::InsideLegState::Blocked, 3, std::nullopt);
  const std::string lead = "truth probe answered nothing within its bound; ";
  struct Case {
    const char* name;
    // The first is the report on the row, the second the one from the re-read registry, in the
    // argument order of probe_unread_detail.
    std::optional<state::InsideLegReport> row, fresh;
    std::string want;
  };
  // The first row has a fresh report but none on the row, and the missing one decides. In the
  // second, liveness decides before the missing fresh report is looked at. The lapsed row keeps
  // seq 3 on both sides and so expects 3 -> 3.
  const Case cases[] = {
      {"no report", std::nullopt, live_working, lead + "no inside-leg report on the row"},
      {"a live working report", live_working, std::nullopt, lead + "a live working report is on the row"},
      {"a blocked report that moved", blocked, report(state::InsideLegState::Blocked, 5, std::nullopt),
       lead + "inside-leg seq moved 3 -> 5"},
      {"a lapsed working report, fresh unchanged", lapsed_working, lapsed_working, lead + "inside-leg seq moved 3 -> 3"},
      {"the fresh read lost it", blocked, std::nullopt, lead + "inside-leg seq moved 3 -> absent"},
  };
  // Asks ten seconds after the reports were received, which is what separates the lapsed report
  // from the live one.
  for (const auto& c : cases) EXPECT_EQ(probe_unread_detail(c.row, c.fresh, now + 10), c.want) << c.name;
}

TEST(RetirementEvidence, TheBaseTextsThenTheReleaseBasisAndSuffixes) {
  auto one = [](std::string status) {
    RetireEvidence e;
    e.nodes = {"N1"};
    e.status = std::move(status);
    return e;
  };
  // The flags are given in the order the code tests them: closed, written, halted. The in_progress
  // status does not show in any planning text, because that block returns before the status is
  // used.
  auto planning = [&](bool closed, bool written, bool halted, std::vector<std::pair<std::string, std::string>> st = {}) {
    auto e = one("in_progress");
    e.planning = RetireEvidence::Planning{closed, written, halted};
    e.node_statuses = std::move(st);
    return e;
  };
  // Fills each optional part of the several-node text; several_plain below leaves out the agreeing
  // sources and merge statuses, so the two show the separators with and without them.
  RetireEvidence several;
  several.nodes = {"N1", "N2"};
  several.source = NodeSource::Registry;
  several.agreeing = {NodeSource::Name, NodeSource::TranscriptLast};
  several.merge_statuses = {"merged", "closed"};
  RetireEvidence several_plain;
  several_plain.nodes = {"N1", "N2"};
  several_plain.source = NodeSource::Sessions;
  auto peer = one("in_progress");
  peer.live_peer = "w2 (created 2026-01-01T00:00:00Z)";
  auto terminal = one("done");
  terminal.terminal = std::pair<std::string, std::string>{"finished", "roster"};
  // With all three flags false and no node statuses, only the last planning line is left, the one
  // for a released hold.
  auto released = planning(false, false, false);
  // The basis ends with "; " because the code adds nothing between it and the base text.
  released.release_basis = "released planning assignment not finished by this session held 1h02m: N1 ready: x; ";
  auto suffixed = one("done");
  // Both suffixes are set to fix their order: the unconfirmed stop first, then the unread PR.
  suffixed.stop_unconfirmed = true;
  suffixed.pr_unread = 7;
  auto basis_and_suffix = one("done");
  basis_and_suffix.release_basis = "released stop refused held unmeasured: pid 4; ";
  basis_and_suffix.stop_unconfirmed = true;
  // The planning rows drop one flag at a time, so each shows which text wins over the rest. In the
  // row with three statuses, ready is skipped and deferred wins over superseded by coming first,
  // and both win over the halted flag.
  const std::pair<RetireEvidence, std::string> cases[] = {
      {RetireEvidence{}, "done"},
      {several, "every named node done: N1, N2 (via registry, agreeing: name, transcript-last; merge_status: merged, closed)"},
      {several_plain, "every named node done: N1, N2 (via sessions)"},
      {planning(true, true, true), "planning finished on N1: closed by this session"},
      {planning(false, true, true), "planning finished on N1: plan written"},
      {planning(false, false, true, {{"N1", "ready"}, {"N1", "deferred"}, {"N1", "superseded"}}),
       "planning finished on N1: node deferred"},
      {planning(false, false, true), "planning halted on N1: turn ended with no plan"},
      {peer, "superseded on N1 by live peer w2 (created 2026-01-01T00:00:00Z)"},
      {terminal, "session terminal: harness state finished (via roster); node N1 done"},
      {one("idea"), "node N1 is idea, not active work"},
      {one("deferred"), "node N1 is deferred, not active work"},
      {one("done"), "node N1 done; recorded merge_status merged"},
      {released, "released planning assignment not finished by this session held 1h02m: N1 ready: x; "
                 "planning finished on N1: released"},
      {suffixed, "node N1 done; recorded merge_status merged; stop issued, unconfirmed; pr 7 state unread"},
      {basis_and_suffix,
       "released stop refused held unmeasured: pid 4; node N1 done; recorded merge_status merged; stop issued, unconfirmed"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(retirement_evidence(e), want);
}

}  // namespace
}  // namespace jiv::gc_sweep::hold_words_tests
