/*
 * Checks manifest parsing, the exact JSON text and the precedence of caller over manifest values.
 * The launch tests pin the environment first, then call launch_spec on a directory in the test
 * tree and inspect either the spec or its JSON. Their environment scopes must stay alive as locals
 * until the checks are done.
 */
#include "drivers/jivane/launch_document.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::jivane_harness;
using jiv::jivane_transcript::LaunchSpec;

namespace {

// Sets a complete endpoint and unsets the other variables, so that values from the shell running
// the tests cannot change the expected nulls. The caller has to keep the returned scope in a
// variable; as a temporary it would end at once.
t::EnvScope endpoint_env() {
  return t::EnvScope({{"ANTHROPIC_BASE_URL", "https://llm.example"},
                      {"ANTHROPIC_API_KEY", "sekrit"},
                      {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
                      {"JIV_ROUTE_PROVIDER", std::nullopt},
                      {"JIV_HARNESS_SESSION_ID", std::nullopt},
                      {"CLAUDE_PLUGIN_ROOT", std::nullopt},
                      {"CODEX_PLUGIN_ROOT", std::nullopt},
                      {"JIV_REPO_ROOT", std::nullopt}});
}

}  // namespace

// Each row pairs a cost text with a wall text, and the two are judged independently. The last row
// shows a quoted cost accepted as 3, next to a wall value of 2^64, one more than the type can
// hold. "1.5" is refused as a wall cap because a count takes digits only.
TEST(JivaneLaunchSpec, ManifestValueTests) {
  struct Case {
    const char* cost;
    std::optional<double> want_cost;
    const char* wall;
    std::optional<std::uint64_t> want_wall;
  } cases[] = {
      {"2.5", 2.5, "+30", 30},
      {"0", std::nullopt, "0", std::nullopt},
      {"-1", std::nullopt, "-5", std::nullopt},
      {"lots", std::nullopt, "1.5", std::nullopt},
      {"inf", std::nullopt, "", std::nullopt},
      {"\"3\"", 3.0, "18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("# target\nbudget_cost_cap_usd: ") + c.cost +
                             "\nbudget_wall_clock_cap_minutes: " + c.wall + "\nplan_path: plans/p.md\n";
    auto m = manifest_values(text);
    EXPECT_EQ(m.cost_cap_usd, c.want_cost) << c.cost;
    EXPECT_EQ(m.wall_cap_minutes, c.want_wall) << c.wall;
    // A refused cap must not disturb its neighbours, so the plan path is expected in each row, and
    // the node, which the text never mentions, stays absent.
    EXPECT_EQ(m.plan_path, "plans/p.md");
    EXPECT_EQ(m.graph_node_id, std::nullopt);
  }
}

TEST(JivaneLaunchSpec, EveryKeyInOrderWithNulls) {
  auto e = endpoint_env();
  auto s = launch_spec("create", "S1", "/r/_none/S1", t::tree(), "claude-opus-4-6", "hi", std::nullopt, std::nullopt,
                       std::nullopt);
  ASSERT_TRUE(s) << s.error();
  const std::string text = jiv::jivane_transcript::to_text(*s);
  // The cache path depends on where the home layout lies, so it is taken from the spec for the
  // full comparison, and its last two components are checked separately below.
  const std::string cache = s->price_cache.string();
  EXPECT_EQ(text, "{\"v\":2,\"mode\":\"create\",\"jiv_id\":\"S1\",\"session_dir\":\"/r/_none/S1\",\"cwd\":\"" +
                      t::tree().string() +
                      "\",\"model\":\"claude-opus-4-6\",\"message\":\"hi\",\"timeout_secs\":null,\"node\":null,"
                      "\"plan_path\":null,\"cost_cap_usd\":null,\"wall_cap_minutes\":null,\"plugin_root\":null,"
                      "\"parent_session_id\":null,\"permission_mode\":null,\"price_cache\":\"" +
                      cache +
                      "\",\"context_window\":1000000,\"endpoint\":{\"base_url\":\"https://llm.example\",\"key\":"
                      "\"sekrit\",\"bearer\":false,\"wire\":\"anthropic\",\"provider_id\":null,\"route\":\"env\"}}");
  EXPECT_EQ(fs::path(cache).filename(), "models-dev.json");
  EXPECT_EQ(fs::path(cache).parent_path().filename(), "cache");

  // positive_decimal refuses infinity, so the value is set by hand to reach the finite check in
  // to_json.
  LaunchSpec inf = *s;
  inf.cost_cap_usd = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(jiv::jivane_transcript::to_json(inf)["cost_cap_usd"].is_null());
}

TEST(JivaneLaunchSpec, ManifestAndCallerValues) {
  auto e = endpoint_env();
  // Has to come after endpoint_env, which unsets this same variable.
  t::EnvScope parent("JIV_HARNESS_SESSION_ID", "parent-1");
  const fs::path cwd = t::tree() / "proj";
  t::write_file(cwd / ".jiv" / "target-state.md",
                "budget_cost_cap_usd: 2.5\nbudget_wall_clock_cap_minutes: +30\nplan_path: plans/a.md\n"
                "graph_node_id: N-7\n");
  // The empty model name still yields a window, 200000, against 1000000 for the model in the
  // previous test.
  auto from_manifest = launch_spec("resume", "S1", "/d", cwd, "", "m", 90, std::nullopt, "plan");
  ASSERT_TRUE(from_manifest) << from_manifest.error();
  EXPECT_EQ(from_manifest->node, "N-7");
  EXPECT_EQ(from_manifest->cost_cap_usd, 2.5);
  EXPECT_EQ(from_manifest->wall_cap_minutes, 30u);
  EXPECT_EQ(from_manifest->plan_path, "plans/a.md");
  EXPECT_EQ(from_manifest->parent_session_id, "parent-1");
  EXPECT_EQ(from_manifest->timeout_secs, 90u);
  EXPECT_EQ(from_manifest->context_window, 200000u);
  auto j = jiv::jivane_transcript::to_json(*from_manifest);
  EXPECT_EQ(j["mode"], "resume");
  EXPECT_EQ(j["model"], "");
  EXPECT_EQ(j["permission_mode"], "plan");
  // Counts the top-level keys; the endpoint's own fields are nested under one of them.
  EXPECT_EQ(j.size(), 18u);

  // The manifest still says N-7 here, so N-1 can only have come from the argument.
  auto caller = launch_spec("create", "S1", "/d", cwd, "m", "", std::nullopt, std::string("N-1"), std::nullopt);
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->node, "N-1") << "a caller's node wins over the manifest's";

  // The key stays set, which shows that a key without a base URL is not enough.
  t::EnvScope no_url("ANTHROPIC_BASE_URL", std::nullopt);
  auto refused = launch_spec("create", "S1", "/d", cwd, "m", "", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no model endpoint: spawn with -P <provider> or set ANTHROPIC_BASE_URL and a key");
}
