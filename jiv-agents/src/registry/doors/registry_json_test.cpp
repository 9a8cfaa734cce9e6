/*
 * Pins how a served row's status is derived: a string passes through unchanged, even an empty one,
 * while null, a number or an absent key all come out as "live".
 */
#include "registry/doors/registry_json.h"

#include <gtest/gtest.h>

namespace jiv::registry_json {
namespace {

TEST(RegistryJsonLogic, StatusTextsPassAsTheyAreAndAMissingOneIsLive) {
  struct Case {
    Json status;
    Json want;
  } cases[] = {{"", ""}, {"idle", "idle"}, {nullptr, "live"}, {5, "live"}};
  for (const auto& c : cases) {
    Json row = Json{{"name", "a"}, {"harness", "codex"}, {"harness_session_id", "s-1"}, {"status", c.status}};
    EXPECT_EQ(registry_json_logic_at({row}, 0)["agents"][0]["status"], c.want) << c.status.dump();
  }
  Json no_status = Json{{"name", "a"}};
  EXPECT_EQ(registry_json_logic_at({no_status}, 0)["agents"][0]["status"], "live");
}

}  // namespace
}  // namespace jiv::registry_json
