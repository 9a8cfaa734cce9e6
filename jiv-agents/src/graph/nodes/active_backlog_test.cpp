#include "graph/nodes/active_backlog.h"

#include <gtest/gtest.h>

namespace jiv::active_backlog {
namespace {

using Held = std::map<std::string, std::string>;

ActiveBacklogFacts facts(std::optional<std::map<std::string, bool>> projects = std::nullopt, bool fallback = true) {
  ActiveBacklogFacts f;
  f.interval_seconds = 600;
  f.projects = std::move(projects);
  f.default_enabled = fallback;
  f.failure_limit = 3;
  f.max_concurrent = 2;
  return f;
}

Territory territory(std::string scope, std::vector<std::string> members, std::string project = "p",
                    std::string cwd = "/w", std::uint8_t rung = 2) {
  return Territory{std::move(scope), std::move(members), std::move(project), std::move(cwd), false, rung};
}

TEST(ActiveBacklog, TargetsLeaveHeldWorkOut) {
  auto d = drain_targets_json(facts(), {territory("b", {"m1", "n2", "n3"}), territory("a", {"x1"}, "p", "/w", 1)},
                              Held{{"n2", "q9"}});
  ASSERT_EQ(d.targets.size(), 2u);
  EXPECT_EQ(
      d.targets[0].dump(),
      R"({"project":"p","cwd":"/w","interval_seconds":600,"failure_limit":3,"mission":null,"scope":"a","rung":1,"leadless":false,"members":["x1"],"max_concurrent":2})");
  EXPECT_EQ(d.targets[1]["mission"], "m1");
  EXPECT_EQ(d.targets[1]["members"].dump(), R"(["m1","n3"])");
  auto held = drain_targets_json(facts(), {territory("b", {"m1"})}, Held{{"m1", "q1"}});
  EXPECT_TRUE(held.targets.empty());
  ASSERT_EQ(held.held.size(), 1u);
  EXPECT_EQ(held.held[0], (std::pair<std::string, std::string>{"b", "q1"}));
  ActiveBacklogFacts off = facts();
  off.interval_seconds.reset();
  auto none = drain_targets_json(off, {territory("b", {"m1"})}, {});
  EXPECT_TRUE(none.targets.empty());
  EXPECT_EQ(none.disabled, 0u);
}

TEST(ActiveBacklog, ReportSkipReasons) {
  using Territories = std::variant<std::vector<Territory>, std::string>;
  struct Case {
    const char* name;
    ActiveBacklogFacts facts;
    Territories territories;
    Held held;
    std::optional<std::string> skip;
    std::uint64_t missions;
  };
  ActiveBacklogFacts no_interval = facts();
  no_interval.interval_seconds.reset();
  const Case cases[] = {
      {"no interval", no_interval, std::vector<Territory>{territory("a", {"m"})}, {}, "drain_disabled", 1},
      {"only false flags",
       facts(std::map<std::string, bool>{{"p", false}}),
       std::vector<Territory>{territory("a", {"m"})},
       {},
       "drain_disabled",
       1},
      {"enabled elsewhere",
       facts(std::map<std::string, bool>{{"other", true}}),
       std::vector<Territory>{territory("a", {"m"})},
       {},
       "project_disabled",
       1},
      {"no territories", facts(), std::vector<Territory>{}, {}, "no_missions", 0},
      {"one disabled one pathless",
       facts(std::map<std::string, bool>{{"p", true}}),
       std::vector<Territory>{territory("a", {"m"}, "q"), territory("b", {"m"}, "p", "")},
       {},
       "project_disabled",
       2},
      {"two pathless",
       facts(std::map<std::string, bool>{{"p", true}, {"", true}}),
       std::vector<Territory>{territory("a", {"m"}, "q"), territory("b", {"m"}, "p", ""),
                              territory("c", {"m"}, "", "/w")},
       {},
       "no_workspace_path",
       3},
      {"held mission", facts(), std::vector<Territory>{territory("a", {"m"})}, Held{{"m", "q7"}}, "held:q7", 1},
      {"a target", facts(), std::vector<Territory>{territory("a", {"m"})}, {}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    auto r = resolve_targets_report(c.facts, c.territories, c.held);
    EXPECT_EQ(r.skip_reason, c.skip) << c.name;
    EXPECT_EQ(r.missions, c.missions) << c.name;
    EXPECT_FALSE(r.error) << c.name;
  }
  auto failed = resolve_targets_report(facts(), Territories{std::string(300, 'x')}, {});
  EXPECT_EQ(failed.error.value_or(""), std::string(200, 'x'));
  EXPECT_FALSE(failed.skip_reason);
  EXPECT_EQ(failed.missions, 0u);
}

TEST(ActiveBacklog, TargetDecoding) {
  auto minimal = target_from_json(
      Json::parse(R"({"project":"p","cwd":"/w","interval_seconds":5,"failure_limit":1,"x":{"deep":[1]}})"));
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(
      minimal->to_json().dump(),
      R"({"project":"p","cwd":"/w","interval_seconds":5,"failure_limit":1,"mission":null,"scope":"","rung":0,"leadless":false,"members":[],"max_concurrent":1})");
  struct Case {
    const char* json;
    const char* error;  // nullptr when it decodes
  };
  const Case cases[] = {
      {R"({"interval_seconds":5,"failure_limit":1})", "missing field `project`"},
      {R"({"project":"p","cwd":"/w","interval_seconds":5,"failure_limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"project":"p","cwd":"/w","interval_seconds":5,"failure_limit":1,"rung":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"project":"p","cwd":"/w","interval_seconds":1.5,"failure_limit":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"project":"p","cwd":"/w","interval_seconds":-1,"failure_limit":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"project":"p","cwd":"/w","interval_seconds":5,"failure_limit":1,"scope":null})",
       "invalid type: null, expected a string"},
      {R"({"project":"p","cwd":"/w","interval_seconds":5,"failure_limit":1,"mission":null})", nullptr},
      {R"(["p","/w",5,1])", nullptr},
      {R"(["p","/w",5,1,null,"s",2,true,["m"],4])", nullptr},
      {R"(["p","/w",5])", "invalid length 3, expected struct ResolvedTarget with 10 elements"},
      {R"(["p","/w",5,1,null,"s",2,true,["m"],4,0])",
       "invalid length 11, expected struct ResolvedTarget with 10 elements"},
      {R"("p")", "invalid type: string \"p\", expected struct ResolvedTarget"},
  };
  for (const auto& c : cases) {
    auto r = target_from_json(Json::parse(c.json));
    if (c.error)
      EXPECT_EQ(r ? std::string("<decoded>") : r.error().message(), c.error) << c.json;
    else
      EXPECT_TRUE(r) << c.json << ": " << r.error().message();
  }
}

TEST(ActiveBacklog, OrderByScopeIsStable) {
  std::vector<Json> targets = {Json::parse(R"({"scope":"b","n":1})"), Json::parse(R"({"scope":"","n":2})"),
                               Json::parse(R"({"scope":"a","n":3})"), Json::parse(R"({"n":4})"),
                               Json::parse(R"({"scope":"a","n":5})")};
  order_targets(targets);
  std::vector<int> order;
  for (const auto& t : targets) order.push_back(t["n"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{2, 4, 3, 5, 1}));
}

}  // namespace
}  // namespace jiv::active_backlog
