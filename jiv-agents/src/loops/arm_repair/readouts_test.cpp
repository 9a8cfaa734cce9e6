/*
 * Tests the readouts against built statuses, and once against a home whose journals hold no rows.
 * The overdue rules are checked on both sides of an 1800 s threshold, and the control-plane lines
 * are compared whole, wording and order included. The helpers build an arm that is healthy by
 * default, so a case sets just the fields its rule depends on.
 */
#include "loops/arm_repair/readouts.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::arm_repair {
namespace {

using tick_ledger::ArmStatus;
using tick_ledger::ProducerEvidence;
using loops_pause::DispatchPause;

// A cadence of 60 s is set on purpose: together with observed = false it makes the arm overdue
// with no age at all.
ArmStatus status(std::string arm, bool observed = true) {
  ArmStatus s;
  s.arm = std::move(arm);
  s.interval_s = 60;
  s.producer_evidence = observed ? ProducerEvidence::observed : ProducerEvidence::unobserved;
  s.line = s.arm + " line";
  return s;
}

// Names are copied out in order, so comparing the result checks both the selection and that input
// order is kept.
std::vector<std::string> arms_of(const std::vector<const ArmStatus*>& v) {
  std::vector<std::string> out;
  for (const auto* s : v) out.push_back(s->arm);
  return out;
}

TEST(ArmReadouts, WithNoRowsEveryTableArmWithACadenceIsOverdueButTheArmWatch) {
  // No journal holds a row: every arm is unobserved.
  auto readout = arms_readout(paths::AgentsHome::from_env());
  // Stops the test on a mismatch, as the expectations below take one status per table entry for
  // granted.
  ASSERT_EQ(readout.arms.size(), tick_ledger::KNOWN_ARMS.size());
  std::vector<std::string> expected_overdue, expected_attention;
  for (const auto& spec : tick_ledger::KNOWN_ARMS)
    if (spec.interval_s != 0 && spec.arm != "arm_watch") expected_overdue.emplace_back(spec.arm);
  EXPECT_EQ(arms_of(overdue_arms(readout.arms, 1800)), expected_overdue);
  // Attention leaves out the arms switched off by their setting, and only those.
  auto attention = arms_attention(readout.arms);
  std::size_t off = 0;
  // Counts the same arms that the expected attention list must lack, so the size check and the
  // loop below together show that only those were dropped.
  for (const auto& s : readout.arms) off += s.arm_key && s.arm_value == "false" ? 1 : 0;
  EXPECT_EQ(attention.size(), readout.arms.size() - off);
  for (const auto& s : attention) EXPECT_NE(s.arm_value, "false") << s.arm;
}

TEST(ArmReadouts, TheOverdueRules) {
  struct Case {
    const char* what;
    ArmStatus s;
    bool overdue;
  };
  // Passing nullopt stands for a failure whose start is not known.
  auto failing = [](std::optional<std::uint64_t> for_s) {
    ArmStatus s = status("merge_sweep");
    s.failing = true;
    s.failing_for_s = for_s;
    return s;
  };
  // The age is passed with the cause because staleness needs both: an unlisted cause is not
  // overdue even at 99999 s.
  auto stale = [](const char* cause, std::uint64_t age) {
    ArmStatus s = status("worker_wake");
    s.stale = true;
    s.cause = cause;
    s.age_s = age;
    return s;
  };
  ArmStatus stop_hook = status("stop_hook", false);
  // Overrides the helper's cadence, which is what separates this unobserved arm from the overdue
  // ones.
  stop_hook.interval_s = 0;
  // Failing for an unknown time would be overdue for another arm; the name alone keeps it out.
  ArmStatus watch = failing(std::nullopt);
  watch.arm = "arm_watch";
  // The switch does not matter to overdue_arms: an arm that has a cadence and was never observed
  // is listed even when set to "false".
  ArmStatus switched_off = status("heal", false);
  switched_off.arm_key = "heal.enabled";
  switched_off.arm_value = "false";
  const Case cases[] = {
      {"failing 1,799 s", failing(1799), false},
      {"failing 1,800 s", failing(1800), true},
      {"failing since unknown", failing(std::nullopt), true},
      {"stale tick_overdue at T", stale("tick_overdue", 1800), true},
      {"stale tick_overdue below T", stale("tick_overdue", 1799), false},
      {"stale scheduler_down", stale("scheduler_down", 4000), true},
      {"stale unexplained", stale("unexplained", 99999), false},
      {"stale daemon_down", stale("daemon_down", 99999), false},
      {"never observed, no cadence", stop_hook, false},
      {"the arm watch", watch, false},
      {"switched off and never observed", switched_off, true},
      {"healthy", status("heal"), false},
  };
  // The vector made from c.s lives only until this statement ends, so the returned pointers are
  // not followed; only their number is read.
  for (const auto& c : cases) EXPECT_EQ(overdue_arms({c.s}, 1800).size(), c.overdue ? 1u : 0u) << c.what;
}

TEST(ArmReadouts, TheControlPlaneLinesSummariseAPauseThenListOverdueArmsAndStuckWork) {
  // Both are observed and neither stale nor failing, so they add to the paused count without a
  // line of their own.
  ArmStatus a = status("worker_wake"), b = status("merge_sweep");
  a.cause = "loops_paused";
  b.cause = "fleet_stop";
  ArmStatus late = status("heal");
  // No failing_for_s is set, so this arm is overdue at once and its line must appear in every
  // case.
  late.failing = true;
  late.line = "  heal  FAILING  age=5s   ";
  std::vector<ArmStatus> statuses = {a, b, late};
  stuck_work::Finding f;
  f.detail = "hung verb pid 5 2h jiv x (over 1800s)";

  // A summary of nullopt means that no pause line may appear, although two arms still carry a
  // pause cause.
  struct Case {
    const char* what;
    std::optional<DispatchPause> pause;
    std::optional<std::string> summary;
  } cases[] = {
      {"hand pause", DispatchPause::loops_paused("paused", "loops paused by op"),
       "2 arms paused on purpose: loops paused by op; loop dispatch is held; merges proceed (jiv do loops status)"},
      {"breaker on two scopes", DispatchPause::fleet_stop("r", {"spawns", "tests"}, 3),
       "2 arms paused on purpose: fleet incident stopped at generation 3: r; the breaker holds spawns, tests; "
       "merges and loops proceed until it clears (jiv agents incident status)"},
      {"breaker on every scope", DispatchPause::fleet_stop("r", {"loops", "spawns", "merges", "tests"}, 4),
       "2 arms paused on purpose: fleet incident stopped at generation 4: r; the breaker holds every scope until it "
       "clears (jiv agents incident status)"},
      {"breaker unreadable", DispatchPause::unavailable("gone"),
       "2 arms paused on purpose: fleet incident state unreadable: gone (jiv agents incident status)"},
      {"no pause in the trace", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tick_ledger::TickTrace trace;
    trace.dispatch_pause = c.pause;
    // The order is part of the check: the summary if there is one, the overdue line with its outer
    // blanks trimmed, then the finding.
    std::vector<std::string> expected;
    if (c.summary) expected.push_back(*c.summary);
    expected.push_back("heal  FAILING  age=5s");
    expected.push_back(f.detail);
    EXPECT_EQ(control_plane_attention(statuses, trace, 1800, {f}), expected);
  }
  // Nothing paused: no summary even with a pause in the trace.
  tick_ledger::TickTrace trace;
  trace.dispatch_pause = DispatchPause::loops_paused("paused", "p");
  // The count of paused arms is 0 here, and that alone suppresses the summary.
  EXPECT_EQ(control_plane_attention({late}, trace, 1800, {}), (std::vector<std::string>{"heal  FAILING  age=5s"}));
}

}  // namespace
}  // namespace jiv::arm_repair
