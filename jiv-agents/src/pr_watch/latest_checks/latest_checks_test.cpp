/*
 * Checks which entry survives for each key, and in what position, using small JSON arrays for
 * check runs and commit statuses.
 */
#include "pr_watch/latest_checks/latest_checks.h"

#include <gtest/gtest.h>

namespace jiv::pr_checks {
namespace {

using Json = json_text::Json;

TEST(LatestPerName, KeepsTheLatestRunOfEachCheck) {
  // The first lint/ci entry fails at 10:00 and yields to the 11:00 pass, keeping slot 0. The three
  // test/ci entries share 10:00: FAIL displaces the first pass, and the last pass cannot displace
  // FAIL. The lint entry of the other workflow has only createdAt and gets slot 2.
  Json checks = Json::parse(R"([
    {"name":"lint","workflow":"ci","startedAt":"2026-01-01T10:00:00Z","bucket":"fail"},
    {"name":"test","workflow":"ci","startedAt":"2026-01-01T10:00:00Z","bucket":"pass"},
    {"name":"lint","workflow":"ci","startedAt":"2026-01-01T11:00:00Z","bucket":"pass"},
    {"name":"lint","workflow":"other","createdAt":"2026-01-01T09:00:00Z","bucket":"pass"},
    {"name":"test","workflow":"ci","startedAt":"2026-01-01T10:00:00Z","bucket":"FAIL"},
    {"name":"test","workflow":"ci","startedAt":"2026-01-01T10:00:00Z","bucket":"pass"}
  ])");
  Json got = latest_per_name(checks);
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["name"], "lint");
  EXPECT_EQ(got[0]["bucket"], "pass") << "the later run wins";
  EXPECT_EQ(got[1]["name"], "test");
  EXPECT_EQ(got[1]["bucket"], "FAIL") << "a failing run wins a tie";
  EXPECT_EQ(got[2]["workflow"], "other") << "a check is keyed by its workflow too";
  EXPECT_EQ(latest_per_name(Json::object()), Json::object());
  EXPECT_EQ(latest_per_name(Json::array()), Json::array());
}

TEST(LatestPerName, CommitStatusesAreKeyedByTheirContext) {
  // The check run named ci/a started at 09:00, before both statuses with that text, so it would be
  // lost if runs and statuses shared a key.
  Json rollup = Json::parse(R"([
    {"context":"ci/a","state":"FAILURE","createdAt":"2026-01-01T10:00:00Z"},
    {"context":"ci/b","state":"SUCCESS","createdAt":"2026-01-01T10:00:00Z"},
    {"context":"ci/a","state":"SUCCESS","createdAt":"2026-01-01T11:00:00Z"},
    {"name":"ci/a","conclusion":"FAILURE","startedAt":"2026-01-01T09:00:00Z"}
  ])");
  Json got = latest_per_name(rollup);
  ASSERT_EQ(got.size(), 3u) << got.dump();
  EXPECT_EQ(got[0]["state"], "SUCCESS") << "the later status of a context wins";
  EXPECT_EQ(got[1]["context"], "ci/b");
  EXPECT_EQ(got[2]["conclusion"], "FAILURE") << "a check run is not a status of the same text";
}

}  // namespace
}  // namespace jiv::pr_checks
