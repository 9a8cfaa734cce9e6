// The breach evaluation: each rule against its threshold, the severities of
// each kind, the message and the line forms.
#include "backlog/triage_health/breach.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/triage_health/hm_config.h"

namespace jiv::backlog::triage_health {
namespace {

using Json = json_text::Json;

// Merges the given thresholds over the defaults, so a case passing {} still runs against the
// default limits.
Json config_with(const char* thresholds) {
  Json c = hm_defaults();
  deep_merge_health(c, Json::parse(std::string(R"({"thresholds":)") + thresholds + "}"));
  return c;
}

// Just the length matters to the rules, so the contents are filler.
Json arr(int n) {
  Json a = Json::array();
  for (int i = 0; i < n; ++i) a.push_back("n" + std::to_string(i));
  return a;
}

// Cases sit on both sides of the cut-offs. Counts 26, 60 and 130 over 25 give 1.04, 2.4 and 5.2;
// rates 0.35, 0.45 and 0.7 over 0.2 use 0.1875, 0.3125 and 0.625 of the remaining 0.8. A rate of
// 0.5 against 0 lands exactly on the alert bound. The kind "other" shows that unknown text is
// graded as presence.
TEST(Breach, SeveritiesByKind) {
  struct Case {
    const char* kind;
    double a, t;
    const char* severity;
  } cases[] = {
      {"count", 26, 25, "info"},   {"count", 60, 25, "warn"},  {"count", 130, 25, "alert"},
      {"count", 1, 0, "alert"},    {"count", 1, -2, "alert"},  {"rate", 1.5, 1.0, "alert"},
      {"rate", 0.35, 0.2, "info"}, {"rate", 0.45, 0.2, "warn"}, {"rate", 0.7, 0.2, "alert"},
      {"rate", 0.5, 0, "alert"},   {"presence", 1, 99, "info"}, {"presence", 4, 0, "warn"},
      {"presence", 5, 0, "alert"}, {"other", 2, 100, "warn"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(breach("k", c.kind, "", c.a, c.t)["severity"], c.severity) << c.kind << " " << c.a << "/" << c.t;
}

TEST(Breach, RecordMessageAndLine) {
  const Json r = breach("idea_pile_depth", "count", "idea-status nodes accumulating", 60, 25);
  // Comparing the dumped text pins the member order and the float form, which a comparison by
  // member would not show.
  EXPECT_EQ(json_text::compact_dumps(r),
            R"j({"key":"idea_pile_depth","actual":60.0,"threshold":25.0,"severity":"warn",)j"
            R"j("message":"idea_pile_depth: actual=60, threshold=25 (idea-status nodes accumulating)"})j");
  EXPECT_EQ(breach_line(r),
            "[WARN] idea_pile_depth: actual=60.0, threshold=25.0 - idea_pile_depth: actual=60, threshold=25 "
            "(idea-status nodes accumulating)");
  // With no detail the message ends after the threshold, without empty parentheses.
  EXPECT_EQ(breach("r", "rate", "", 0.35, 1.0)["message"], "r: actual=0.35, threshold=1");
  EXPECT_EQ(breach_line(Json::object()), "[] : actual=null, threshold=null - ");
  // A key that is not text prints as nothing, while `actual` is dumped as JSON whatever its type,
  // hence the quotes around x.
  EXPECT_EQ(breach_line(Json::parse(R"({"severity":"alert","key":7,"actual":"x"})")), "[ALERT] : actual=\"x\", threshold=null - ");
  // 0.1 + 0.2 needs 17 digits to read back unchanged, and 1e-7 takes the path that replaces an
  // exponent with written-out decimals.
  for (auto [v, text] : std::vector<std::pair<double, const char*>>{
           {40, "40"}, {0.35, "0.35"}, {1.0, "1"}, {-3, "-3"}, {0.1 + 0.2, "0.30000000000000004"}, {1e-7, "0.0000001"}})
    EXPECT_EQ(plain_number(v), text) << v;
}

// Trips all the rules in one report, so the order of the records can be checked along with their
// grades.
TEST(Breach, TheNineRules) {
  Json report = Json::object();
  report["idea_pile_depth"] = 26;
  report["stale_ready_nodes"] = arr(1);
  report["failure_prone_nodes"] = arr(2);
  report["collisions"] = arr(4);
  report["project_cwd_mismatch"] = 1;
  report["orphan_feature_rate"] = 1.5;
  report["done_not_merged"] = arr(5);
  report["supersession_unverified"] = arr(1);
  report["blocked_by_held"] = arr(1);
  const auto all = evaluate_breaches(report, hm_defaults());
  std::vector<std::string> keys, sev;
  for (const Json& b : all) {
    keys.push_back(b["key"]);
    sev.push_back(b["severity"]);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"idea_pile_depth", "stale_ready_nodes", "failure_prone_nodes",
                                            "collisions", "project_cwd_mismatch", "orphan_feature_rate",
                                            "done_not_merged", "supersession_unverified", "blocked_by_held"}));
  // By rule: 26/25 is info, one stale node info, two failure-prone nodes warn, 4/3 collisions
  // info, one mismatch against zero alert, a rate of 1.5 alert, then five, one and one entries
  // give alert, info, info.
  EXPECT_EQ(sev, (std::vector<std::string>{"info", "info", "warn", "info", "alert", "alert", "alert", "info", "info"}));
  EXPECT_EQ(all[1]["message"], "stale_ready_nodes: actual=1, threshold=30 (ready nodes older than 30d)");
  // The 2 after >= is the attempts threshold, while actual=2 is the number of nodes; they agree
  // here by the choice of data.
  EXPECT_EQ(all[2]["message"], "failure_prone_nodes: actual=2, threshold=2 (>=2 attempts, no PR)");
  // The presence rules pass an integer 0, which must still come out as a float.
  EXPECT_EQ(all[6]["threshold"].dump(), "0.0");

  Json off = hm_defaults();
  off["enabled"] = false;
  EXPECT_TRUE(evaluate_breaches(report, off).empty());
  // A mistyped switch must not silence the monitor, so all nine records are still expected.
  Json text_false = hm_defaults();
  text_false["enabled"] = "false";
  EXPECT_EQ(evaluate_breaches(report, text_false).size(), 9u);
}

// Covers the values at which a rule starts or stops tripping, and input of the wrong type, which
// must neither throw nor trip a rule by itself.
TEST(Breach, EdgesOfEachRule) {
  struct Case {
    const char* why;
    const char* report;
    const char* thresholds;
    std::vector<std::string> want;  // "key/severity/threshold"
  };
  auto run = [](const Case& c) {
    std::vector<std::string> got;
    // The threshold is dumped, not converted, so 0.0 and 0 would differ in the expected text.
    for (const Json& b : evaluate_breaches(Json::parse(c.report), config_with(c.thresholds)))
      got.push_back(b["key"].get<std::string>() + "/" + b["severity"].get<std::string>() + "/" + b["threshold"].dump());
    return got;
  };
  // With stale_ready_days at 14 the one stale node still trips; just the recorded threshold
  // changes. The text threshold for the rate falls back to 1.0, which 0.9 does not exceed.
  for (const Case& c : std::vector<Case>{
           {"ideas at the threshold", R"({"idea_pile_depth":25})", "{}", {}},
           {"one over", R"({"idea_pile_depth":26})", "{}", {"idea_pile_depth/info/25.0"}},
           {"a fraction is no integer", R"({"idea_pile_depth":26.5})", "{}", {}},
           {"collisions at the count", R"({"collisions":[1,2,3]})", "{}", {}},
           {"collisions against zero", R"({"collisions":[1]})", R"({"collision_count":0})", {"collisions/alert/0.0"}},
           {"stale with 14 days", R"({"stale_ready_nodes":["a"]})", R"({"stale_ready_days":14})",
            {"stale_ready_nodes/info/14.0"}},
           {"rate missing skips the rule", R"({})", R"({"orphan_feature_rate":0})", {}},
           {"rate against an integer zero", R"({"orphan_feature_rate":0.5})", R"({"orphan_feature_rate":0})",
            {"orphan_feature_rate/alert/0.0"}},
           {"rate threshold that is text", R"({"orphan_feature_rate":0.9})", R"({"orphan_feature_rate":"x"})", {}},
           {"a number where an array belongs", R"({"failure_prone_nodes":3})", "{}", {}},
           {"a mistyped threshold falls back", R"({"idea_pile_depth":26})", R"({"idea_pile_depth":"x"})",
            {"idea_pile_depth/info/25.0"}},
       })
    EXPECT_EQ(run(c), c.want) << c.why;
}

}  // namespace
}  // namespace jiv::backlog::triage_health
