/*
 * Checks the three steps of nudging: how settings merge into configs, how posted comments turn
 * into a state, and how the posting command is run. The first two use tables of cases compared as
 * whole structs, so a wrong value in one field fails the case. The last runs a small shell script
 * in place of gh and reads back the arguments it logged.
 */
#include "loopcheck/coverage/nudge.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::loopcheck::coverage {
namespace {

using nlohmann::json;

TEST(NudgeConfigs, SettingsReplaceOrSwitchOffTheBuiltInOne) {
  struct Case {
    const char* what;
    std::vector<NudgeSetting> settings;
    std::vector<NudgeConfig> want;
  };
  // The built-in config as these cases expect it; a changed default window, ceiling or comment
  // text shows up here first.
  const NudgeConfig codex{"chatgpt-codex-connector", "@codex review", 15, 3};
  const Case cases[] = {
      {"none", {}, {codex}},
      {"disabled", {{"chatgpt-codex-connector", std::nullopt, std::nullopt, std::nullopt, false, true}}, {}},
      {"invalid", {{"codex", std::nullopt, std::nullopt, std::nullopt, true, false}}, {}},
      {"ceiling only", {{"chatgpt-codex-connector", std::nullopt, std::nullopt, 5, true, true}},
       {{"chatgpt-codex-connector", "@codex review", 15, 5}}},
      {"short name takes the built-in comment", {{"codex", std::nullopt, 30, std::nullopt, true, true}},
       {{"codex", "@codex review", 30, 3}}},
      {"unknown bot without a handle", {{"somebot", std::nullopt, std::nullopt, std::nullopt, true, true}}, {codex}},
      {"empty handle switches off", {{"codex", std::string(), std::nullopt, std::nullopt, true, true}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved_nudge_configs(c.settings), c.want) << c.what;
  const auto configs = resolved_nudge_configs({});
  EXPECT_EQ(nudge_config_for(configs, "gemini-code-assist"), nullptr);
  // The login with its suffix contains the configured one, which is enough for a match.
  EXPECT_NE(nudge_config_for(configs, "chatgpt-codex-connector[bot]"), nullptr);
}

TEST(BotNudge, StateFollowsTheNudgesAlreadyPosted) {
  const auto now = *time_text::parse_rfc3339("2026-03-01T12:00:00Z");
  auto nudge_at = [](const char* at) { return json{{"body", "@codex review"}, {"createdAt", at}}; };
  // The unrelated comment is the newest, so counting it by mistake would make the last nudge 1
  // minute old instead of 5.
  const json two = json::array({nudge_at("2026-03-01T11:40:00Z"), nudge_at("2026-03-01T11:55:00Z"),
                                json{{"body", "unrelated"}, {"createdAt", "2026-03-01T11:59:00Z"}}});
  // The last nudge is 15.5 minutes old: past the 15-minute window, yet reported as 15 because
  // minutes are truncated.
  const json old = json::array({nudge_at("2026-03-01T11:40:00Z"), nudge_at("2026-03-01T11:44:30Z")});
  const json untimed = json::array({nudge_at("yesterday")});
  NudgeConfig c{"chatgpt-codex-connector", "@codex review", 15, 2};
  struct Case {
    const char* what;
    json comments;
    const NudgeConfig* config;
    BotNudge want;
  };
  // The numbers in each expected value are the ceiling, nudges seen, minutes since the last and
  // minutes since the first.
  const Case cases[] = {
      {"window open", two, &c, {"b", "@codex review", 2, 2, 5, 20, NudgeState::waiting}},
      {"ceiling reached", old, &c, {"b", "@codex review", 2, 2, 15, 20, NudgeState::exhausted}},
      {"untimed nudge", untimed, &c, {"b", "@codex review", 2, 1, 0, 0, NudgeState::due}},
      {"never nudged", json::array(), &c, {"b", "@codex review", 2, 0, 0, 0, NudgeState::due}},
      {"no config", two, nullptr, {"b", "", 0, 0, 0, 0, NudgeState::unconfigured}},
  };
  for (const auto& k : cases) EXPECT_EQ(classify_bot_nudge("b", k.comments, k.config, now), k.want) << k.what;
}

TEST(BotNudge, PostingAsksGhOnceUnlessSwitchedOff) {
  const auto dir = jiv::testing::tree();
  const auto log = dir / "argv";
  const auto gh = dir / "gh";
  // Appends rather than overwrites, so a second run would leave a second line.
  jiv::testing::write_file(gh, "#!/bin/sh\necho \"$@\" >> " + log.string() + "\n");
  ::chmod(gh.c_str(), 0755);
  ::setenv("JIV_LOOPCHECK_NO_COMMENT", "true", 1);
  // Only the exact value 1 switches posting off; "true" does not.
  EXPECT_TRUE(post_nudge_comment(gh.string(), dir, 7, "@codex review"));
  ::setenv("JIV_LOOPCHECK_NO_COMMENT", "1", 1);
  EXPECT_FALSE(post_nudge_comment(gh.string(), dir, 7, "@codex review"));
  ::unsetenv("JIV_LOOPCHECK_NO_COMMENT");
  // One line proves that the switched-off call never started the script.
  EXPECT_EQ(jiv::testing::read_file(log), "pr comment 7 --body @codex review\n");
}

}  // namespace
}  // namespace jiv::loopcheck::coverage
