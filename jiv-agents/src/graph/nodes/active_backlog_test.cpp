/*
 * Checks target building, the report's reasons, decoding, ordering and the reading of the
 * configuration. The first tests work on facts and territories built in memory by two small
 * helpers, so each case states only what differs from an enabled drive and a rung 2 territory. The
 * last test writes real config files for a project and a global level and reads them back through
 * active_backlog_facts. Several expectations compare whole JSON dumps, so they also pin the order
 * of the keys.
 */
#include "graph/nodes/active_backlog.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::active_backlog {
namespace {

using Held = std::map<std::string, std::string>;

// With no arguments every project is enabled. Once a table of flags is passed, fallback no longer
// matters, because is_enabled_for then looks only at the table. The interval and max_concurrent
// differ from the configuration defaults of 300 and 1, so a value that was not carried over shows
// up.
ActiveBacklogFacts facts(std::optional<std::map<std::string, bool>> projects = std::nullopt, bool fallback = true) {
  ActiveBacklogFacts f;
  f.interval_seconds = 600;
  f.projects = std::move(projects);
  f.default_enabled = fallback;
  f.failure_limit = 3;
  f.max_concurrent = 2;
  return f;
}

// Rung 2 by default, so the first member becomes the mission and can be held.
Territory territory(std::string scope, std::vector<std::string> members, std::string project = "p",
                    std::string cwd = "/w", std::uint8_t rung = 2) {
  return Territory{std::move(scope), std::move(members), std::move(project), std::move(cwd), false, rung};
}

TEST(ActiveBacklog, TargetsLeaveHeldWorkOut) {
  // Scope b is passed first and a second, so the indexes below also prove the sorting. In b the
  // mission m1 is free and only n2 is held, so the target stays and loses that one member.
  auto d = drain_targets_json(facts(), {territory("b", {"m1", "n2", "n3"}), territory("a", {"x1"}, "p", "/w", 1)},
                              Held{{"n2", "q9"}});
  ASSERT_EQ(d.targets.size(), 2u);
  // At rung 1 the mission is null although the territory has a member.
  EXPECT_EQ(
      d.targets[0].dump(),
      R"({"project":"p","cwd":"/w","interval_seconds":600,"failure_limit":3,"mission":null,"scope":"a","rung":1,"leadless":false,"members":["x1"],"max_concurrent":2})");
  EXPECT_EQ(d.targets[1]["mission"], "m1");
  EXPECT_EQ(d.targets[1]["members"].dump(), R"(["m1","n3"])");
  // Here the held member is the mission itself, so the whole territory moves from targets to held,
  // with its scope and the question id.
  auto held = drain_targets_json(facts(), {territory("b", {"m1"})}, Held{{"m1", "q1"}});
  EXPECT_TRUE(held.targets.empty());
  ASSERT_EQ(held.held.size(), 1u);
  EXPECT_EQ(held.held[0], (std::pair<std::string, std::string>{"b", "q1"}));
  ActiveBacklogFacts off = facts();
  off.interval_seconds.reset();
  auto none = drain_targets_json(off, {territory("b", {"m1"})}, {});
  EXPECT_TRUE(none.targets.empty());
  // Zero because the missing interval ends the function before any territory is counted.
  EXPECT_EQ(none.disabled, 0u);
}

TEST(ActiveBacklog, ReportSkipReasons) {
  using Territories = std::variant<std::vector<Territory>, std::string>;
  // The name is printed on failure; skip is nullopt where a target is expected.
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
  // The neighbouring cases mark the borders between reasons. A table with only false flags
  // disables the whole drive, while a true flag for another project gives project_disabled. One
  // disabled and one pathless territory is a tie, which also goes to project_disabled. Two
  // pathless against one disabled gives no_workspace_path; there the flag for the empty name is
  // needed, or territory c would count as disabled and not as pathless.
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
    // Missions counts the territories passed in, so it is 1 even where the drive is disabled or
    // the mission is held.
    EXPECT_EQ(r.missions, c.missions) << c.name;
    EXPECT_FALSE(r.error) << c.name;
  }
  // The text alternative stands for territories that could not be resolved. Its 300 characters are
  // cut to 200, and since the drive is enabled no skip reason joins the error.
  auto failed = resolve_targets_report(facts(), Territories{std::string(300, 'x')}, {});
  EXPECT_EQ(failed.error.value_or(""), std::string(200, 'x'));
  EXPECT_FALSE(failed.skip_reason);
  EXPECT_EQ(failed.missions, 0u);
}

TEST(ActiveBacklog, TargetDecoding) {
  // Only the four required fields and one unknown key with nested content. The dump shows the
  // unknown key gone and each optional field at its struct default.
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
  // 4294967296 and 256 are each one past the maximum of their type. The first case lacks cwd as
  // well, but only project is named, because missing fields are looked for in field order. Null is
  // refused for scope and accepted for mission. The arrays of 3 and 11 elements lie just outside
  // the allowed 4 to 10.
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
    // The placeholder text makes an unexpected success fail the comparison, without asking a
    // decoded result for its error.
    if (c.error)
      EXPECT_EQ(r ? std::string("<decoded>") : r.error().message(), c.error) << c.json;
    else
      EXPECT_TRUE(r) << c.json << ": " << r.error().message();
  }
}

// The n values record the input order. The empty scope (2) and the missing one (4) compare equal
// and keep their order, then come the two a entries (3, 5), then b (1).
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

namespace jiv::active_backlog {
namespace {

namespace fs = std::filesystem;

// The facts of a project directory whose own config.toml holds `project`, under
// a global config.toml holding `global`.
ActiveBacklogFacts facts_of(const std::string& project, const std::string& global = "") {
  // Both directories are cleared on each call, since the cases share the same paths and a file
  // left by one case would change the next.
  const fs::path dir = jiv::testing::tree() / "facts-proj";
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (!project.empty()) jiv::testing::write_file(dir / ".jiv" / "config.toml", project);
  const fs::path global_file = jiv::testing::tree() / "facts-global" / "config.toml";
  fs::remove_all(global_file.parent_path());
  // An empty text writes no file at all, which is how a case says that this level has no
  // configuration.
  if (!global.empty()) jiv::testing::write_file(global_file, global);
  // Must stay in scope until the return expression has been evaluated, so that the lookup sees
  // this global path.
  jiv::testing::EnvScope env({{"JIV_GLOBAL_SETTINGS_PATH", global_file.string()}});
  return active_backlog_facts(dir);
}

TEST(ActiveBacklogFacts, ConfigurationReadings) {
  // An interval of nullopt means the text did not read, and the drive must then be off even with
  // enabled = true. The limits default to 3 and 1, so only the cases about limits spell them out.
  // 4294967298 keeps its low 32 bits and reads as 2. In the case with both files the project table
  // wins whole: the interval is 300 and not the global 90, and the failure limit is 3 and not 9.
  struct Case {
    const char* what;
    std::string project, global;
    std::optional<std::uint64_t> interval;
    std::vector<std::pair<std::optional<std::string>, bool>> enabled;  // name -> is_enabled_for
    std::uint32_t failure_limit = 3, max_concurrent = 1;
  } cases[] = {
      {"no table: the defaults", "", "", 300, {{"alpha", false}, {std::nullopt, false}}},
      {"enabled alone", "[active_backlog]\nenabled = true\n", "", 300, {{"alpha", true}, {std::nullopt, true}}},
      {"integer interval", "[active_backlog]\nenabled = true\ninterval = 90\n", "", 90, {{"alpha", true}}},
      {"text interval with blanks", "[active_backlog]\nenabled = true\ninterval = \" 90 \"\n", "", 90, {}},
      {"plus interval", "[active_backlog]\nenabled = true\ninterval = \"+90\"\n", "", 90, {}},
      {"minutes", "[active_backlog]\nenabled = true\ninterval = \"1m\"\n", "", 60, {}},
      {"hours", "[active_backlog]\nenabled = true\ninterval = \"2h\"\n", "", 7200, {}},
      {"days", "[active_backlog]\nenabled = true\ninterval = \"1d\"\n", "", 86400, {}},
      {"zero interval", "[active_backlog]\nenabled = true\ninterval = 0\n", "", std::nullopt, {{"alpha", false}}},
      {"negative interval", "[active_backlog]\nenabled = true\ninterval = -5\n", "", std::nullopt, {{"a", false}}},
      {"float interval", "[active_backlog]\nenabled = true\ninterval = 1.5\n", "", std::nullopt, {{"a", false}}},
      {"0m", "[active_backlog]\nenabled = true\ninterval = \"0m\"\n", "", std::nullopt, {{"a", false}}},
      {"-1h", "[active_backlog]\nenabled = true\ninterval = \"-1h\"\n", "", std::nullopt, {{"a", false}}},
      {"blank inside", "[active_backlog]\nenabled = true\ninterval = \"5 m\"\n", "", std::nullopt, {{"a", false}}},
      {"upper case", "[active_backlog]\nenabled = true\ninterval = \"5M\"\n", "", std::nullopt, {{"a", false}}},
      {"lone suffix", "[active_backlog]\nenabled = true\ninterval = \"m\"\n", "", std::nullopt, {{"a", false}}},
      {"other suffix", "[active_backlog]\nenabled = true\ninterval = \"5x\"\n", "", std::nullopt, {{"a", false}}},
      {"empty", "[active_backlog]\nenabled = true\ninterval = \"\"\n", "", std::nullopt, {{"a", false}}},
      {"a table of names",
       "[active_backlog]\nenabled = { alpha = true, beta = \"no\" }\n",
       "",
       300,
       {{"alpha", true}, {"beta", false}, {"gamma", false}, {std::nullopt, false}}},
      {"yes", "[active_backlog]\nenabled = \"yes\"\n", "", 300, {{"alpha", true}, {"beta", true}}},
      {"two", "[active_backlog]\nenabled = 2\n", "", 300, {{"alpha", true}}},
      {"zero", "[active_backlog]\nenabled = 0\n", "", 300, {{"alpha", false}}},
      {"limits that fall back", "[active_backlog]\nfailure_limit = 0\nmax_concurrent = -2\n", "", 300, {}, 3, 1},
      {"limits taken, low bits of a large one",
       "[active_backlog]\nfailure_limit = 7\nmax_concurrent = 4294967298\n",
       "",
       300,
       {},
       7,
       2},
      {"a project table does not inherit the global interval",
       "[active_backlog]\nenabled = true\n",
       "[active_backlog]\nenabled = false\ninterval = 90\nfailure_limit = 9\n",
       300,
       {{"alpha", true}}},
      {"the global table when the project has none", "", "[active_backlog]\ninterval = \"2h\"\n", 7200, {}},
      {"not a table", "active_backlog = true\n", "", 300, {{"alpha", false}}},
  };
  for (const auto& c : cases) {
    const auto f = facts_of(c.project, c.global);
    EXPECT_EQ(f.interval_seconds, c.interval) << c.what;
    EXPECT_EQ(f.failure_limit, c.failure_limit) << c.what;
    EXPECT_EQ(f.max_concurrent, c.max_concurrent) << c.what;
    // An empty list checks no project, so such cases are only about the interval or the limits. A
    // nullopt name asks about work without a project: it follows the single flag, but is off under
    // a table of names.
    for (const auto& [name, want] : c.enabled)
      EXPECT_EQ(f.is_enabled_for(name), want) << c.what << " " << name.value_or("<none>");
  }
}

}  // namespace
}  // namespace jiv::active_backlog
