/*
 * Feeds JSON documents straight to `apply_settings_documents`, so no settings file on the machine
 * can affect the outcome. One test covers absent and unusable values, the other valid ones and
 * which document each is read from.
 */
#include "backlog/maintenance/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::backlog::maintenance {
namespace {

using json_text::Json;

TEST(MaintainSettings, DefaultsAndBadValues) {
  Settings defaults;
  apply_settings_documents(defaults, Json::object(), Json::object());
  EXPECT_EQ(defaults.validity_days, Json(60));
  EXPECT_EQ(defaults.validity_batch_size, Json(25));
  EXPECT_EQ(defaults.staleness_days, 30);
  EXPECT_EQ(defaults.max_failed_attempts, 3);
  EXPECT_EQ(defaults.abandoned_do_row_hours, 24);
  EXPECT_EQ(defaults.budget_seconds, 300);
  EXPECT_EQ(defaults.ready_staleness_days, 21);
  EXPECT_EQ(defaults.now_cap, 20);

  // One value for each way to fail: zero, negative, fractional, quoted, boolean, null and too
  // large for a signed 64-bit integer. Each is put in all six integer settings at once, and each
  // must fall back to its own default.
  for (const char* bad : {"0", "-1", "2.5", "\"30\"", "true", "null", "18446744073709551615"}) {
    const Json v = Json::parse(bad);
    Settings s;
    apply_settings_documents(s,
                             Json{{"backlog",
                                   {{"staleness_days", v},
                                    {"maintain",
                                     {{"staleness_days", v},
                                      {"max_failed_attempts", v},
                                      {"abandoned_do_row_hours", v},
                                      {"budget_seconds", v}}}}}},
                             Json{{"kanban", {{"wip_caps", {{"now", v}}}}}});
    EXPECT_EQ(s.staleness_days, 30) << bad;
    EXPECT_EQ(s.max_failed_attempts, 3) << bad;
    EXPECT_EQ(s.abandoned_do_row_hours, 24) << bad;
    EXPECT_EQ(s.budget_seconds, 300) << bad;
    EXPECT_EQ(s.ready_staleness_days, 21) << bad;
    EXPECT_EQ(s.now_cap, 20) << bad;
  }
}

TEST(MaintainSettings, ValuesAndWhereTheNowCapComesFrom) {
  Settings s;
  // "staleness_days" is 9 at the outer level and 7 under "maintain", so a mix-up of the two would
  // show. The cap is 3 in the first document and 40 in the global one, and 40 must win.
  apply_settings_documents(
      s,
      Json::parse(R"({"backlog":{"staleness_days":9,"maintain":{"validity_days":"x","validity_batch_size":500,
                     "staleness_days":7,"max_failed_attempts":5,"abandoned_do_row_hours":2,"budget_seconds":1}},
                     "kanban":{"wip_caps":{"now":3}}})"),
      Json::parse(R"({"kanban":{"wip_caps":{"now":40}}})"));
  // The validity values go to the sweep as they were found.
  EXPECT_EQ(s.validity_days, Json("x"));
  // 500 arrives unchanged, as no limit is applied at this stage.
  EXPECT_EQ(s.validity_batch_size, Json(500));
  EXPECT_EQ(s.staleness_days, 7);
  EXPECT_EQ(s.max_failed_attempts, 5);
  EXPECT_EQ(s.abandoned_do_row_hours, 2);
  EXPECT_EQ(s.budget_seconds, 1);
  EXPECT_EQ(s.ready_staleness_days, 9);
  EXPECT_EQ(s.now_cap, 40);

  // A Now cap set only in a project's settings has no effect.
  Settings project_only;
  // The global document is empty here, so the cap is the default 20 and not the project's 3.
  apply_settings_documents(project_only, Json::parse(R"({"kanban":{"wip_caps":{"now":3}}})"), Json::object());
  EXPECT_EQ(project_only.now_cap, 20);
}

}  // namespace
}  // namespace jiv::backlog::maintenance
