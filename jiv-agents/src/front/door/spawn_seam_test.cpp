#include "front/door/spawn_seam.h"

#include <gtest/gtest.h>

#include "client/rpc/request.h"

namespace jiv::front::door {
namespace {

using json_text::Json;

Json scan_of(const std::vector<std::string>& words) {
  auto built = request::build_request("spawn", words);
  EXPECT_TRUE(built) << (built ? "" : built.error().message());
  return built ? composition_scan(built->params, words) : Json();
}

// The members the composition reads of a scan, each as the spawn's words gave it.
// Seed indexes count in the argv the composition reads, whose element 0 is "spawn".
TEST(CompositionScan, ReadsTheAxesAndWhereThePromptStands) {
  struct Case {
    std::vector<std::string> words;
    Json want;
  };
  const Case cases[] = {
      {{"w", "-H", "claude", "-m", "opus", "--effort", "high", "fix it"},
       {{"name", "w"},
        {"explicit_harness", "claude"},
        {"model_value", "opus"},
        {"seed", "fix it"},
        {"has_harness", true},
        {"has_model", true},
        {"has_effort", true},
        {"has_permission", false},
        {"account_flag_present", false},
        {"tab_flag_present", false},
        {"seed_index", 8},
        {"seed_form", "positional"},
        {"positional_present", true}}},
      {{"w", "--message=/do N-1", "--route", "r1", "--substrate", "headless"},
       {{"name", "w"},
        {"explicit_substrate", "headless"},
        {"seed", "/do N-1"},
        {"route_value", "r1"},
        {"explicit_route", true},
        {"has_harness", false},
        {"has_model", false},
        {"has_effort", false},
        {"has_permission", false},
        {"account_flag_present", false},
        {"tab_flag_present", false},
        {"seed_index", 2},
        {"seed_form", "message_eq"},
        {"positional_present", false}}},
      {{"--name", "w", "--node", "N-7", "--account", "a", "--tab", "t", "--yolo"},
       {{"name", "w"},
        {"flag_node", "N-7"},
        {"has_harness", false},
        {"has_model", false},
        {"has_effort", false},
        {"has_permission", true},
        {"account_flag_present", true},
        {"tab_flag_present", true},
        {"positional_present", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_of(c.words), c.want) << c.words[1];
}

}  // namespace
}  // namespace jiv::front::door
