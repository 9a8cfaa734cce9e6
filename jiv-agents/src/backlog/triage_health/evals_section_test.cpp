// The evals section: where the history is looked for, and what of the summary the report keeps.
#include "backlog/triage_health/evals_section.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::backlog::triage_health {
namespace {

namespace t = jiv::testing;
using Json = json_text::Json;

// The first summary lists its members in another order and adds extra ones. Since the dumps are
// compared as text, the result must follow the section's own order and drop the rest.
TEST(EvalsSection, KeepsTheEightMembersInOrderOnlyWhenRowsWereCounted) {
  struct Case {
    const char* why;
    const char* summary;
    const char* want;  // nullptr: no section
  };
  for (const Case& c : std::vector<Case>{
           {"rows: copied in order, window fixed, no row_count",
            R"({"never_ran":false,"row_count":12,"stale":false,"age_days":1.5,"window_days":30,"regressed":["a"],
                "regression_alarm":true,"flake_count":2,"regression_pass_rate":0.75,"extra":1})",
            R"({"regression_pass_rate":0.75,"flake_count":2,"regression_alarm":true,"regressed":["a"],)"
            R"("window_days":7,"age_days":1.5,"stale":false,"never_ran":false})"},
           {"absent members are null", R"({"row_count":1})",
            R"({"regression_pass_rate":null,"flake_count":null,"regression_alarm":null,"regressed":null,)"
            R"("window_days":7,"age_days":null,"stale":null,"never_ran":null})"},
           {"a negative count is not zero", R"({"row_count":-1,"never_ran":true})",
            R"({"regression_pass_rate":null,"flake_count":null,"regression_alarm":null,"regressed":null,)"
            R"("window_days":7,"age_days":null,"stale":null,"never_ran":true})"},
           {"zero rows", R"({"row_count":0,"never_ran":true})", nullptr},
           {"no row count", R"({"never_ran":true})", nullptr},
           {"a fractional count", R"({"row_count":1.5})", nullptr},
           {"a text count", R"({"row_count":"3"})", nullptr},
           {"beyond the signed range", R"({"row_count":18446744073709551615})", nullptr},
           {"not an object", "[]", nullptr},
       }) {
    // The parser stores 12 as unsigned and -1 as signed, so the table runs both branches of the
    // count check. The largest unsigned value reaches the range limit.
    auto got = evals_from_summary(Json::parse(c.summary));
    // The fallback dumps as a quoted word, so a missing section shows up as a readable mismatch
    // instead of reading an empty optional.
    if (c.want)
      EXPECT_EQ(got.value_or(Json("none")).dump(), c.want) << c.why;
    else
      EXPECT_FALSE(got) << c.why;
  }
}

TEST(EvalsSection, HistoryPathFromTheSettingOrTheStateRoot) {
  const auto state = t::tree() / "state";
  const auto home = t::tree() / "home";
  // Both variables point into the test tree: the first decides the fallback path, and HOME decides
  // what the tilde expands to.
  t::EnvScope env({{"JIV_STATE_DIR", state.string()}, {"HOME", home.string()}});
  const std::string fallback = (state / "history" / "evals-history.jsonl").string();
  struct Case {
    const char* why;
    const char* toml;  // nullptr: no config
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"no setting", nullptr, fallback},
           {"the empty text", "[paths]\nevals_history = \"\"\n", fallback},
           {"a number", "[paths]\nevals_history = 3\n", fallback},
           {"an absolute path", "[paths]\nevals_history = \"/x/evals.jsonl\"\n", "/x/evals.jsonl"},
           {"a tilde", "[paths]\nevals_history = \"~/ev/h.jsonl\"\n", (home / "ev" / "h.jsonl").string()},
       }) {
    // The cases share one config file, rewritten for each that has a setting; the first case
    // passes no JIV_CONFIG value at all.
    const auto cfg = t::tree() / "config.toml";
    if (c.toml) t::write_file(cfg, c.toml);
    t::EnvScope one("JIV_CONFIG", c.toml ? std::optional<std::string>(cfg.string()) : std::nullopt);
    // The marker equals none of the wanted paths, so a missing result fails with its reason shown.
    EXPECT_EQ(evals_history_path(t::tree()).value_or("<none>"), c.want) << c.why;
  }
}

// The test puts no history into its state directory, so the whole path from directory to summary
// has to end in nothing, without an error.
TEST(EvalsSection, NoHistoryGivesNoSection) {
  t::EnvScope env({{"JIV_STATE_DIR", (t::tree() / "state").string()}, {"JIV_CONFIG", std::nullopt}});
  EXPECT_FALSE(evals_section(1'700'000'000'000));
}

}  // namespace
}  // namespace jiv::backlog::triage_health
