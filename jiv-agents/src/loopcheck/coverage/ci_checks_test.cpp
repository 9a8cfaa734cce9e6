/*
 * Feeds small check arrays through the classifier and compares the rendered conclusion, the
 * failing names and the unsettled flag, then repeats this behind the filter that removes the
 * coverage statuses.
 */
#include "loopcheck/coverage/ci_checks.h"

#include <gtest/gtest.h>

namespace jiv::loopcheck::coverage::ci_checks {
namespace {

using json = json_text::Json;

// A null name leaves the key out, which is how the nameless failure is made. All checks share one
// start time and workflow, so they differ by name and bucket only.
json check(const char* name, const char* bucket) {
  json c = {{"bucket", bucket}, {"startedAt", "2026-01-01T00:00:00Z"}, {"workflow", "ci"}};
  if (name) c["name"] = name;
  return c;
}

TEST(CiChecks, VerdictFailingNamesAndUnsettled) {
  struct Case {
    const char* what;
    json payload;
    std::string render;
    std::vector<std::string> failing;
    bool unsettled;
  };
  const Case cases[] = {
      {"no checks", json::array(), "none", {}, false},
      {"capital buckets pass", json::array({check("a", "PASS"), check("b", "SKIPPING")}), "SUCCESS", {}, false},
      {"fail and cancel", json::array({check("ok", "pass"), check("lint", "fail"), check("e2e", "cancel")}),
       "FAILURE:lint", {"lint", "e2e"}, true},
      {"nameless failure", json::array({check(nullptr, "fail")}), "FAILURE:unknown", {}, false},
      {"pending", json::array({check("a", "pass"), check("b", "pending")}), "PENDING", {}, true},
      {"unknown bucket is pending", json::array({check("a", "exploded")}), "PENDING", {}, true},
  };
  for (const auto& c : cases) {
    auto got = classify_checks_payload(c.payload);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->ci.render(), c.render) << c.what;
    EXPECT_EQ(got->failing_checks, c.failing) << c.what;
    EXPECT_EQ(got->checks_unsettled, c.unsettled) << c.what;
  }
  // An object is no list of checks and gives no classification, unlike the empty array above,
  // which gives "none".
  EXPECT_FALSE(classify_checks_payload(json::object()));
}

// Both coverage statuses fail here, so leaving either in would turn the result into a failure. The
// name ending in "-x" shares their prefix.
TEST(CiChecks, CoverageStatusesNeverGateThemselves) {
  const json payload = json::array({check("jiv/review-coverage", "fail"), check("jiv/review-coverage-unavailable", "fail"),
                                    check("jiv/review-coverage-x", "pass"), check("lint", "pass")});
  auto got = classify_checks_payload(without_coverage_statuses(payload));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ci.render(), "SUCCESS");
}

}  // namespace
}  // namespace jiv::loopcheck::coverage::ci_checks
