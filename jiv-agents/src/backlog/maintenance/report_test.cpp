/*
 * Renders hand-built `PassResults` into a capturing sink and compares the text line by line. The
 * small cases compare the complete output, which also proves that empty blocks stay silent; the
 * larger ones look lines up by prefix or position. Between them they cover dry and apply wording,
 * the list limits, the fallback for missing record members and both endings of the validity block.
 */
#include "backlog/maintenance/report.h"
#include "backlog/maintenance/testing/captured_out.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace jiv::backlog::maintenance {
namespace {

using json_text::Json;

using Printed = testing::CapturedOut;

// `Report` only refers to its inputs, which is fine here because rendering finishes before
// `settings` goes out of scope. The settings are the built-in defaults, hence the 3 and 30 in the
// expected text.
Printed render_of(const PassResults& r, bool apply, const std::vector<std::string>& abandoned = {}) {
  Printed p;
  const Settings settings;
  Report{apply, r, abandoned, settings}.render(p.out());
  return p;
}

// Two count lines and the stale-idea line are printed even when nothing was found.
TEST(MaintainReport, EmptyDryRunIsThreeLines) {
  const Printed p = render_of(PassResults{}, false);
  EXPECT_EQ(p.lines, (std::vector<std::string>{
                         "pr-url proposed 0 | pr-url unresolvable 0",
                         "re-scope candidates 0 | prune candidates 0 | auto-defer candidates 0 | stale-ready candidates 0 "
                         "| dedup-groups 0 | rollup-candidates 0 | stale-ideas 0 | now-overflow no  (run with --apply "
                         "to apply the deterministic legs)",
                         "  stale ideas: 0"}));
  EXPECT_TRUE(p.errs.empty());
}

TEST(MaintainReport, ApplyWithEverythingSkipped) {
  PassResults r;
  r.rescope = {{"a", "alpha", "/w/alpha"}};
  r.temp_leaks = {"t"};
  r.pr_unresolvable = {{"q", 5, std::nullopt, std::nullopt}};
  // "a" is listed twice on purpose: the count is of entries, so 3 is expected and the repeated id
  // is printed again.
  r.applied.skipped_claimed = {"a", "t", "a"};
  const Printed p = render_of(r, true);
  // Apply is set but nothing was applied, so both candidates keep their "would" wording.
  EXPECT_EQ(p.lines, (std::vector<std::string>{
                         "pr-url written 0 of 0 | pr-url unresolvable 1",
                         "  unresolvable pr_url q (PR #5, cwd=unset)",
                         "re-scoped 0 | pruned 0 | auto-deferred 0 | stale-ready-deferred 0 | dedup-groups 0 | "
                         "rollup-candidates 0 | stale-ideas 0 | now-overflow no | skipped-claimed 3",
                         "  would re-scope a -> project=alpha cwd=/w/alpha",
                         "  would prune (temp-cwd leak) t",
                         "  stale ideas: 0",
                         "  skipped 3 live-claimed node(s): a, t, a"}));
}

TEST(MaintainReport, CapsStaleIdeasScoresAndValidity) {
  PassResults r;
  // The list and its truncated count are both set by hand, because the renderer reports a cap
  // applied earlier and does no cutting itself.
  for (int i = 0; i < 10; ++i) r.failure_defers.push_back({fmt::format("f{}", i), "", 3});
  r.failure_defers_truncated = 1;
  // Ages are added youngest first, the reverse of the expected output, so the check below fails if
  // the sort is lost.
  for (int age = 31; age <= 42; ++age) r.stale_ideas.push_back({fmt::format("i{}", age), age});
  r.rollups = {{"o", "e", 0.5}};
  r.now_overflow = std::make_pair(std::int64_t{21}, std::int64_t{20});
  validity::SweepResult sweep;
  sweep.notes = {"validity_days '30' invalid; using 60"};
  r.validity = sweep;
  const Printed p = render_of(r, false, {"abandoned-do-row candidates 0"});
  // Finds the first line starting with `prefix`, or `end()` if there is none. The iterator points
  // into `p.lines`, which lets later checks step from it to the following lines.
  auto at = [&](const std::string& prefix) {
    return std::find_if(p.lines.begin(), p.lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(std::count_if(p.lines.begin(), p.lines.end(),
                          [](const std::string& l) { return l.rfind("  would auto-defer", 0) == 0; }),
            10);
  EXPECT_EQ(*at("  would auto-defer f0"), "  would auto-defer f0 (3 consecutive failures, >= 3): jiv backlog undefer f0 to recover");
  EXPECT_NE(at("  NOTE: auto-defer blast cap hit - 1 further candidate(s) NOT deferred this run (cap 10); re-run to continue"),
            p.lines.end());
  EXPECT_NE(at("abandoned-do-row candidates 0"), p.lines.end());
  EXPECT_EQ(*at("  rollup candidate"), "  rollup candidate o -> e (0.50): jiv backlog update o --parent e");
  // The offsets below tie the whole block to consecutive lines, so the header has to be found
  // before anything is read relative to it.
  auto stale = at("  stale ideas:");
  ASSERT_NE(stale, p.lines.end());
  EXPECT_EQ(*stale, "  stale ideas: 12 (age 31-42d) - drain in one locked write:");
  EXPECT_EQ(*(stale + 1), "    i42 (42d)");
  // Ten lines from age 42 downward end at 42 - 9 = 33, leaving 32 and 31 unlisted.
  EXPECT_EQ(*(stale + 10), "    i33 (33d)");
  EXPECT_EQ(*(stale + 11), "    (showing 10 of 12 oldest)");
  EXPECT_EQ(*(stale + 12), "    jiv backlog maintain --no-validity -J | jq -r '.stale_ideas[].node_id' | xargs jiv backlog "
                           "defer -R 'stale >30d, drained by maintain' --kind expired");
  EXPECT_EQ(*(stale + 13), "  Now over WIP cap (21 > 20): run `jiv backlog triage propose` to demote lower-priority work "
                           "(never auto-reprioritized)");
  // A default sweep has selected nothing, so rendering stops at this line with no deck line after
  // it.
  EXPECT_EQ(p.lines.back(), "validity: 0 eligible ideas");
  EXPECT_EQ(p.errs, std::vector<std::string>{"  validity config: validity_days '30' invalid; using 60"});
}

TEST(MaintainReport, ReviewedValidityAndAppliedLines) {
  PassResults r;
  r.applied.auto_deferred = {Json{{"node_id", "f"}, {"streak", 4}, {"reason", "auto-failure: 4 consecutive failed attempts"}}};
  // Both harness members are left out to show that each prints as "None".
  r.applied.twins_dropped = {Json{{"node_id", "t"}, {"session_id", "s"}, {"phase", "execute"}}};
  validity::SweepResult sweep;
  sweep.selected = 3;
  sweep.degraded = true;
  sweep.stale = 1;
  // "keep" is a float and "supersede" is absent; both must be reported as 0, while the integers
  // are printed as they are.
  sweep.counts = Json{{"promote", 1}, {"keep", 2.0}, {"needs-human", 2}};
  sweep.deck_path = "/s/validity-decks/d.md";
  r.validity = sweep;
  const Printed p = render_of(r, true);
  EXPECT_NE(std::find(p.lines.begin(), p.lines.end(),
                      "  auto-deferred f (4 consecutive failures): auto-failure: 4 consecutive failed attempts"),
            p.lines.end());
  EXPECT_NE(std::find(p.lines.begin(), p.lines.end(),
                      "  dropped twin t (s, phase execute): harness None contradicts the id shape, None twin kept"),
            p.lines.end());
  // Without this stop, `size() - 2` would wrap around on a shorter list and index far out of
  // range.
  ASSERT_GE(p.lines.size(), 2u);
  EXPECT_EQ(p.lines[p.lines.size() - 2],
            "validity: reviewed 3 ideas (DEGRADED: analyzer unavailable) -> promote 1 | keep 0 | supersede 0 | "
            "needs-human 2, 1 stale");
  EXPECT_EQ(p.lines.back(), "  deck: /s/validity-decks/d.md");
}

}  // namespace
}  // namespace jiv::backlog::maintenance
