// The health monitor's configuration: the defaults, the merge of the settings'
// `health_monitor` over them from TOML and YAML files, and the integer thresholds.
#include "backlog/triage_health/hm_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::backlog::triage_health {
namespace {

namespace t = jiv::testing;

// Compared with the dumped text, so the member order and the floating `1.0` are checked along with
// the values.
const char* const kDefaults =
    R"({"enabled":true,"thresholds":{"idea_pile_depth":25,"stale_ready_days":30,"failure_prone_attempts":2,)"
    R"("collision_count":3,"project_cwd_mismatch":0,"orphan_feature_rate":1.0},)"
    R"("notifications":{"surfaces":["terminal"],"throttle_minutes":60},"history":{"enabled":true,"retain_days":90}})";

TEST(HealthConfig, DefaultsMergedFromTheSettingsFile) {
  const auto toml = t::tree() / "s.toml", yaml = t::tree() / "s.yaml";
  // Nothing has been written to this path yet, so the first expectation sees the bare defaults.
  t::EnvScope cfg("JIV_CONFIG", toml.string());
  EXPECT_EQ(hm_config().dump(), kDefaults) << "no settings file";
  // `want` is the whole merged document, so a default that got lost or moved also fails the case.
  struct Case {
    std::string file, text;
    const char* want;
  };
  // The first two cases have no usable `health_monitor` object and keep the defaults. In the
  // others a given `surfaces` list replaces the default list instead of joining it, `thresholds:
  // 5` displaces the whole object, and a null `retain_days` overwrites 90. Unknown members such as
  // `mine` or `path` are appended behind the known ones.
  for (const Case& c : std::vector<Case>{
           {toml.string(), "[other]\nx = 1\n", kDefaults},
           {toml.string(), "health_monitor = \"off\"\n", kDefaults},
           {toml.string(),
            "[health_monitor]\nenabled = \"false\"\n[health_monitor.thresholds]\nidea_pile_depth = 40\nmine = 1\n"
            "[health_monitor.notifications]\nsurfaces = [\"webhook\"]\nwebhook_url = \"https://h\"\n",
            R"({"enabled":"false","thresholds":{"idea_pile_depth":40,"stale_ready_days":30,"failure_prone_attempts":2,)"
            R"("collision_count":3,"project_cwd_mismatch":0,"orphan_feature_rate":1.0,"mine":1},)"
            R"("notifications":{"surfaces":["webhook"],"throttle_minutes":60,"webhook_url":"https://h"},)"
            R"("history":{"enabled":true,"retain_days":90}})"},
           {yaml.string(), "health_monitor:\n  thresholds: 5\n  history: {path: /h.jsonl, retain_days: null}\n  extra: [1]\n",
            R"({"enabled":true,"thresholds":5,"notifications":{"surfaces":["terminal"],"throttle_minutes":60},)"
            R"("history":{"enabled":true,"retain_days":null,"path":"/h.jsonl"},"extra":[1]})"},
           // Lifted out of the settings' `config` mapping too.
           {yaml.string(), "config:\n  health_monitor:\n    history: {enabled: false}\n",
            R"({"enabled":true,"thresholds":{"idea_pile_depth":25,"stale_ready_days":30,"failure_prone_attempts":2,)"
            R"("collision_count":3,"project_cwd_mismatch":0,"orphan_feature_rate":1.0},)"
            R"("notifications":{"surfaces":["terminal"],"throttle_minutes":60},"history":{"enabled":false,"retain_days":90}})"},
       }) {
    t::write_file(c.file, c.text);
    // Overrides the outer setting for this round only, since the scope ends with the loop body.
    t::EnvScope one("JIV_CONFIG", c.file);
    EXPECT_EQ(hm_config().dump(), c.want) << c.text;
  }
}

TEST(HealthConfig, MergeRules) {
  // Covers each kind of replacement at once: `y` is swapped whole, `z` is stored as null rather
  // than removed, the number `b` becomes an object, and `c` lands at the end although the overlay
  // names it first.
  Json base = Json::parse(R"({"a":{"x":1,"y":[1,2]},"b":2})");
  deep_merge_health(base, Json::parse(R"({"c":3,"a":{"y":[9],"z":null},"b":{"k":1}})"));
  EXPECT_EQ(base.dump(), R"({"a":{"x":1,"y":[9],"z":null},"b":{"k":1},"c":3})");
  Json scalar = 5;
  // A base that is no object stays as it is, and so does an object base under an array overlay, as
  // the last lines check.
  deep_merge_health(scalar, Json::parse(R"({"a":1})"));
  EXPECT_EQ(scalar, 5);
  deep_merge_health(base, Json::array({1}));
  EXPECT_EQ(base["c"], 3);
}

TEST(HealthConfig, IntegerThresholds) {
  struct Case {
    const char* config;
    int64_t want;
  };
  // -2.9 gives -2, which tells truncation from rounding down. A boolean is not taken as a number
  // and yields the fallback 25. 18446744073709551615 is 2^64-1 and saturates, as do the two huge
  // floating values.
  for (const Case& c : std::vector<Case>{
           {R"({"thresholds":{"n":2.9}})", 2},
           {R"({"thresholds":{"n":-1}})", -1},
           {R"({"thresholds":{"n":-2.9}})", -2},
           {R"({"thresholds":{"n":40}})", 40},
           {R"({"thresholds":{"n":"many"}})", 25},
           {R"({"thresholds":{"n":null}})", 25},
           {R"({"thresholds":{"n":true}})", 25},
           {R"({"thresholds":{"n":[1]}})", 25},
           {R"({"thresholds":{}})", 25},
           {R"({"thresholds":5})", 25},
           {R"({})", 25},
           {R"({"thresholds":{"n":18446744073709551615}})", INT64_MAX},
           {R"({"thresholds":{"n":1e300}})", INT64_MAX},
           {R"({"thresholds":{"n":-1e300}})", INT64_MIN},
       })
    EXPECT_EQ(thresh_i(Json::parse(c.config), "n", 25), c.want) << c.config;
}

}  // namespace
}  // namespace jiv::backlog::triage_health
