// The report's plan collisions (each pair once, low grades hidden but marking their
// pair) and the acknowledged records with their report names.
#include "backlog/triage_health/collisions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::backlog::triage_health {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = json_text::Json;

// A plan under the tree's `plans` directory whose files-to-modify table lists `files`, by its absolute path.
std::string plan(const std::string& name, const std::vector<std::string>& files) {
  std::string text = "## Files to modify\n\n| File | Why |\n|---|---|\n";
  for (const auto& f : files) text += "| " + f + " | x |\n";
  t::write_file(t::tree() / "plans" / name, text);
  return (t::tree() / "plans" / name).string();
}

Json node(const char* id, const std::string& plan_path) {
  return Json{{"id", id}, {"title", std::string("T ") + id}, {"status", "ready"}, {"plan_path", plan_path}};
}

TEST(PlanCollisions, EachPairOnceWithItsFirstGrade) {
  const fs::path base = t::tree() / "elsewhere";
  const std::string abc = plan("abc.md", {"a", "b", "c"});
  const std::string abcd = plan("abcd.md", {"a", "b", "c", "d"});
  // One shared file of many: a low overlap with both others.
  const std::string alow = plan("low.md", {"a", "m1", "m2", "m3", "m4", "m5"});
  const triage::Entries scoped{node("B", abc), node("A", abcd), node("L", alow)};
  // Pending entries without a text id or with an empty plan start nothing, though their plans would collide.
  triage::Entries pending = scoped;
  pending.push_back(Json{{"id", 9}, {"status", "ready"}, {"plan_path", abc}});
  pending.push_back(Json{{"id", "E"}, {"status", "ready"}, {"plan_path", ""}});
  pending.push_back(Json{{"id", "F"}, {"status", "ready"}, {"plan_path", 4}});
  // B finds A (high) and L (low, hidden); A finds B again (listed once) and L (low); L finds only seen pairs.
  EXPECT_EQ(plan_collisions(pending, scoped, base).dump(),
            R"([{"between":["A","B"],"shared_files":["a","b","c"],"severity":"high",)"
            R"("recommended_action":"absorb"}])");
  // Started from L alone, its low pairs are still not listed.
  EXPECT_EQ(plan_collisions({scoped[2]}, scoped, base).dump(), "[]");
  // A medium overlap is listed: two shared files of five and of six.
  const std::string m1 = plan("m1.md", {"x", "y", "p1", "p2", "p3"});
  const std::string m2 = plan("m2.md", {"x", "y", "q1", "q2", "q3", "q4"});
  const triage::Entries med{node("M2", m2), node("M1", m1)};
  Json got = plan_collisions(med, med, base);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["between"], Json::parse(R"(["M1","M2"])"));
  EXPECT_EQ(got[0]["severity"], "medium");
}

TEST(PlanCollisions, RelativePlansWithoutABaseStayRelative) {
  plan("abc.md", {"a", "b", "c"});
  const std::string abc2 = plan("abc2.md", {"a", "b", "c"});
  const triage::Entries scoped{node("X", "plans/abc.md"), node("Y", abc2)};
  const fs::path was = fs::current_path();
  fs::current_path(t::tree());
  Json here = plan_collisions({scoped[0]}, scoped, std::nullopt);
  fs::create_directories(t::tree() / "elsewhere");
  fs::current_path(t::tree() / "elsewhere");
  Json elsewhere = plan_collisions({scoped[0]}, scoped, std::nullopt);
  fs::current_path(was);
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0]["between"], Json::parse(R"(["X","Y"])"));
  EXPECT_TRUE(elsewhere.empty());
}

TEST(AcknowledgedResolved, RecordsUnderTheReportNames) {
  const triage::Entries scoped{
      Json{{"id", "b"}, {"title", "B"}, {"collisions_acknowledged", {"p"}}},
      Json{{"id", "p"}, {"title", "P"}, {"status", "done"}},
  };
  EXPECT_EQ(acknowledged_resolved(scoped).dump(),
            R"([{"node_id":"b","node_title":"B","resolved_via":"p","resolved_via_title":"P",)"
            R"("resolved_via_status":"done"}])");
  EXPECT_EQ(acknowledged_resolved({scoped[1]}).dump(), "[]");
}

}  // namespace
}  // namespace jiv::backlog::triage_health
