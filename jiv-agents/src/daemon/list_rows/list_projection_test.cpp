/*
 * Checks how registry rows and a prepared truth answer become the facts of a list row, and how
 * those facts are filtered. The tests build entries and probes in memory, pass them to
 * `project_rows`, and read the words it chose, so neither a registry file nor a transcript is
 * touched. The facts point back at the entries and the answer, which is why both stay alive as
 * locals while the facts are read.
 */
#include <gtest/gtest.h>

#include "daemon/list_rows/list_rows.h"

namespace jiv::daemon::list_rows {
namespace {

// The harness is codex, so the rule that refuses a foreign model on a claude row stays out of
// these tests.
state::RegistryEntry entry(const std::string& name, std::optional<std::string> hsid, std::string short_id) {
  state::RegistryEntry e;
  e.name = name;
  e.harness = "codex";
  e.harness_session_id = std::move(hsid);
  e.short_id = std::move(short_id);
  return e;
}

// Leaving the age out gives a probe that exists but has no measured activity, which is a different
// case from no probe.
TruthProbe probe(std::string state, std::optional<double> age = std::nullopt) {
  TruthProbe t;
  t.state = std::move(state);
  t.last_activity_age_s = age;
  return t;
}

// Row "a" has an answer under both its session and its short id. The one under the short id says
// "stalled", which would read as "unknown", so "parked" proves that the session id won. Row "b"
// has an empty session id, which counts as missing.
TEST(ListProjection, TheTruthIsFoundUnderTheSessionElseShortIdElseName) {
  auto a = entry("a", "sess-a", "aaaa"), b = entry("b", "", "bbbb"), c = entry("c", std::nullopt, "");
  TruthAnswer ans;
  ans.truth["sess-a"] = probe("done");
  ans.truth["aaaa"] = probe("stalled");
  ans.truth["bbbb"] = probe("done");
  ans.truth["c"] = probe("done");
  auto facts = project_rows({&a, &b, &c}, ans);
  ASSERT_EQ(facts.size(), 3u);
  for (const auto& f : facts) EXPECT_EQ(f.liveness, "parked") << f.entry->name;
  EXPECT_EQ(facts[0].entry, &a);
}

TEST(ListProjection, LivenessWordsInRuleOrder) {
  TruthProbe unreachable_done = probe("done");
  unreachable_done.reachability = "unreachable";
  TruthProbe refused_young = probe("working", 10);
  refused_young.provider_refusal = "quota";
  struct Case {
    TruthProbe truth;
    const char* liveness;
    const char* progress;
  } cases[] = {
      {unreachable_done, "orphaned", "unknown"},   {refused_young, "refused", "refused"},
      {probe("working"), "unknown", "unknown"},    {probe("working", 599.9), "writing", "advancing"},
      {probe("working", 600), "quiet", "unknown"}, {probe("your-move", 700), "quiet", "awaiting-operator"},
  };
  for (const auto& c : cases) {
    auto e = entry("a", "s", "");
    TruthAnswer ans;
    ans.truth["s"] = c.truth;
    auto f = project_rows({&e}, ans)[0];
    EXPECT_EQ(f.liveness, c.liveness) << c.liveness;
    EXPECT_EQ(f.progress, c.progress) << c.liveness;
  }
}

// Without a probe the words stay "unknown" either way. The flag changes the bases alone, telling a
// measurement that was cut short from one that found nothing.
TEST(ListProjection, NoTruthCellsFollowTheCutShortFlag) {
  auto e = entry("a", "s", "");
  for (bool cut : {false, true}) {
    TruthAnswer ans;
    ans.cut_short = cut;
    auto f = project_rows({&e}, ans)[0];
    EXPECT_EQ(f.liveness, "unknown");
    EXPECT_EQ(f.basis, cut ? Json("unmeasured") : Json(nullptr));
    EXPECT_EQ(f.activity_basis, cut ? Json("unmeasured") : Json(nullptr));
    EXPECT_EQ(f.progress, "unknown");
    EXPECT_EQ(f.progress_basis, cut ? "unmeasured" : "no-evidence");
    EXPECT_EQ(f.observed_model, (Json{{"kind", "no-transcript"}}));
    EXPECT_TRUE(f.reachability.is_null() && f.last_activity_age_s.is_null() && f.last_event_at.is_null());
  }
}

TEST(ListProjection, TruthCellsAreCopiedAndANullModelIsNoTranscript) {
  auto e = entry("a", "s", "");
  TruthProbe t = probe("working", 12.5);
  t.reachability = "reachable";
  t.basis = "transcript";
  t.last_activity_basis = "tool";
  t.last_event_at = "2026-03-01T10:00:00Z";
  t.last_message = "hi";
  t.observed_model = Json(nullptr);
  TruthAnswer ans;
  ans.truth["s"] = t;
  auto f = project_rows({&e}, ans)[0];
  EXPECT_EQ(f.reachability, "reachable");
  EXPECT_EQ(f.basis, "transcript");
  EXPECT_EQ(f.activity_basis, "tool");
  EXPECT_EQ(f.last_activity_age_s, 12.5);
  EXPECT_EQ(f.last_event_at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(f.last_message, "hi");
  EXPECT_EQ(f.observed_model, (Json{{"kind", "no-transcript"}}));
  // The facts were filled from the earlier answer, so a changed model needs a new projection to
  // show.
  ans.truth["s"].observed_model = Json{{"kind", "observed"}, {"model", "gpt-5"}};
  EXPECT_EQ(project_rows({&e}, ans)[0].observed_model["model"], "gpt-5");
}

// Rows "q" and "y" are both quiet by age, and "y" alone waits for the operator, so the second
// filter narrows the first. An absent filter passes every row, and the input order is kept.
TEST(ListProjection, FiltersPassOnlyMatchingWords) {
  auto q = entry("q", "sq", ""), w = entry("w", "sw", ""), y = entry("y", "sy", "");
  TruthAnswer ans;
  ans.truth["sq"] = probe("working", 900);
  ans.truth["sw"] = probe("working", 5);
  ans.truth["sy"] = probe("your-move", 901);
  auto facts = project_rows({&q, &w, &y}, ans);
  auto names = [](const std::vector<const ListRowFacts*>& v) {
    std::vector<std::string> out;
    for (auto* f : v) out.push_back(f->entry->name);
    return out;
  };
  EXPECT_EQ(names(filter_rows(facts, std::string("quiet"), std::nullopt)), (std::vector<std::string>{"q", "y"}));
  EXPECT_EQ(names(filter_rows(facts, std::string("quiet"), std::string("awaiting-operator"))),
            std::vector<std::string>{"y"});
  EXPECT_EQ(names(filter_rows(facts, std::nullopt, std::nullopt)), (std::vector<std::string>{"q", "w", "y"}));
}

}  // namespace
}  // namespace jiv::daemon::list_rows
