/*
 * Tests the two halves of a pane refusal apart: which checks are run for a row, and which sentence
 * a given pair of findings produces. The first half uses a counting fake in place of the pane
 * probe. The second passes findings in directly, so no pane or process is needed.
 */
#include "daemon/stop/stop_refusal_detail.h"

#include <gtest/gtest.h>

namespace jiv::daemon::stop_refusal_detail {
namespace {

// The fake must be a plain function, so its call count and its answer live in globals. A test sets
// both before relying on them.
int g_probes = 0;
PaneProbe g_answer = PaneProbe::unknown;
PaneProbe fake_probe(const std::string&, uint64_t) {
  ++g_probes;
  return g_answer;
}

TEST(StopRefusalDetail, VerdictProbesOnlyARowWithAPaneAndPrechecksOnlyAnAbsentOne) {
  state::RegistryEntry row;
  row.name = "p1";
  g_probes = 0;
  auto none = pane_verdict_with(row, fake_probe);
  EXPECT_EQ(none.probe, PaneProbe::unknown);
  EXPECT_FALSE(none.precheck.has_value());
  EXPECT_EQ(g_probes, 0);
  row.mux = state::MuxRef{"main", 3};
  // With the answer set anew for each round, three rounds must leave the count at 3: one probe per
  // verdict and no retry on unknown.
  for (auto answer : {PaneProbe::present, PaneProbe::unknown, PaneProbe::absent}) {
    g_answer = answer;
    auto v = pane_verdict_with(row, fake_probe);
    EXPECT_EQ(v.probe, answer);
    // Only the presence of a precheck is compared, not its kind, because the real precheck runs
    // for the absent pane.
    EXPECT_EQ(v.precheck.has_value(), answer == PaneProbe::absent);
  }
  EXPECT_EQ(g_probes, 3);
}

// Full texts are compared, so changing the wording in `pane_row_refusal` means changing it here
// too. The first three cases share one text, including an absent pane that has no precheck.
TEST(StopRefusalDetail, EachVerdictHasItsSentence) {
  using K = pane_stop::PanePrecheck::Kind;
  const std::string kill =
      "agent p1 is a pane worker; `stop` reaches no pane and would report a stop it did not perform. Kill the pane: "
      "`jiv mux pane kill main:3`. The registry row survives that; clear it with `jiv agents rm p1`.";
  struct Case {
    PaneProbe probe;
    std::optional<pane_stop::PanePrecheck> precheck;
    std::string want;
  } cases[] = {
      {PaneProbe::present, std::nullopt, kill},
      {PaneProbe::unknown, std::nullopt, kill},
      {PaneProbe::absent, std::nullopt, kill},
      {PaneProbe::absent, pane_stop::PanePrecheck{K::already_stopped, "pid 9 is gone (ESRCH); no holder"},
       "agent p1 is a pane worker; `stop` reaches no pane. Its pane main:3 is already gone and the stop is proven: pid "
       "9 is gone (ESRCH); no holder. Clear the row with `jiv agents rm p1`."},
      {PaneProbe::absent, pane_stop::PanePrecheck{K::stoppable, ""},
       "agent p1 is a pane worker; `stop` reaches no pane. Its pane main:3 is already gone, but its pid still runs, "
       "so the stop is not proven. `jiv agents rm p1` signals that pid only for a row whose substrate is pane, and "
       "only when it can prove the process is this row's; check the pid before you clear the row."},
      {PaneProbe::absent, pane_stop::PanePrecheck{K::refused, "why not"},
       "agent p1 is a pane worker; `stop` reaches no pane. Its pane main:3 is already gone, but the stop cannot be "
       "proven: why not. `jiv agents rm p1` refuses on that same reading until it changes."},
  };
  for (const auto& c : cases) EXPECT_EQ(pane_row_refusal("p1", "main", 3, c.probe, c.precheck), c.want);
}

}  // namespace
}  // namespace jiv::daemon::stop_refusal_detail
