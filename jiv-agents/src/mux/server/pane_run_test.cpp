/*
 * Checks the rules by which a pane's command is prepared: which worker names are accepted, which
 * backgrounds count as light, and how an argv gains its environment and theme settings. The cases
 * are mostly tables of input and expected result, compared by plain equality, so the order of the
 * added arguments is part of what is checked. No process is started; an argv goes in and another
 * comes out.
 */
#include "mux/server/pane_run.h"

#include <gtest/gtest.h>

namespace jiv::mux_server::pane_run {
namespace {

using Argv = std::vector<std::string>;
const std::string kPaper = R"({"theme":"custom:jiv:jivane-paper"})";

// The length limit is 64 inclusive, so 64 letters pass and 65 fail. Dot, dash and underscore are
// allowed; the empty name, a space, a slash and bytes outside ASCII are not.
TEST(PaneRun, WorkerNamesAreRegistryNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"", false},    {"a b", false},
      {"w1.x_y-z", true},           {"caf\xc3\xa9", false},        {"a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_name_ok(c.name), c.ok) << c.name;
}

// Each channel must reach 128. One channel at 127 makes the ground dark even with the other two at
// 255, so this is no average. A ground with no colour is not light either.
TEST(PaneRun, OnlyAnRgbGroundOfAllBrightChannelsIsLight) {
  EXPECT_TRUE(is_light(Ground{std::array<uint8_t, 3>{128, 128, 128}}));
  EXPECT_FALSE(is_light(Ground{std::array<uint8_t, 3>{127, 255, 255}}));
  EXPECT_FALSE(is_light(Ground{}));
  EXPECT_FALSE(is_light(ground_for("/anywhere"))) << "the default theme's ground is the terminal's";
}

// Two additions are decided apart. A worker name puts env, COLORFGBG and JIV_AGENT_SELF in front,
// with 0;15 for light and 15;0 for dark; a light ground puts the theme settings at the end, but
// only for claude and only if the argv has no settings of its own.
TEST(PaneRun, TheArgvGetsTheWorkerEnvironmentAndTheClaudeThemeByItsRules) {
  struct Case {
    std::string what;
    Argv argv;
    std::optional<std::string> worker;
    bool light;
    Argv want;
  };
  const std::vector<Case> cases = {
      {"worker claude on light", {"claude", "-p"}, "w1", true,
       {"env", "COLORFGBG=0;15", "JIV_AGENT_SELF=w1", "claude", "-p", "--settings", kPaper}},
      {"settings= already given", {"claude", "--settings=x"}, "w1", true,
       {"env", "COLORFGBG=0;15", "JIV_AGENT_SELF=w1", "claude", "--settings=x"}},
      {"worker claude on dark", {"claude"}, "w1", false, {"env", "COLORFGBG=15;0", "JIV_AGENT_SELF=w1", "claude"}},
      {"no worker, absolute claude on light", {"/opt/bin/claude"}, std::nullopt, true,
       {"/opt/bin/claude", "--settings", kPaper}},
      {"shell whose first -- runs claude", {"bash", "-c", "x", "--", "claude"}, std::nullopt, true,
       {"bash", "-c", "x", "--", "claude", "--settings", kPaper}},
      {"only the first -- is looked at", {"bash", "--", "sh", "--", "claude"}, std::nullopt, true,
       {"bash", "--", "sh", "--", "claude"}},
      {"argv already names itself", {"env", "-u", "X", "JIV_AGENT_SELF=me", "claude"}, "w1", false,
       {"env", "-u", "X", "JIV_AGENT_SELF=me", "claude"}},
      {"program behind env assignments", {"env", "A=1", "claude"}, std::nullopt, true,
       {"env", "A=1", "claude", "--settings", kPaper}},
      {"not claude", {"cat"}, std::nullopt, true, {"cat"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_argv(c.argv, c.worker, c.light), c.want) << c.what;
}

// The result is an index into the argv: in the first case -u takes X as its value, so the
// assignments begin at 4. An argv that does not start with env gives 0. The token search ends at
// the program, so the same text among the program's own arguments is not found.
TEST(PaneRun, EnvAssignmentsStartAfterEnvsOptions) {
  EXPECT_EQ(env_assignments_start({"env", "-i", "-u", "X", "A=1", "p"}), 4u);
  EXPECT_EQ(env_assignments_start({"/usr/bin/env", "--", "A=1"}), 2u);
  EXPECT_EQ(env_assignments_start({"sh", "A=1"}), 0u);
  EXPECT_EQ(env_token({"env", "A=1", "JIV_AGENT_SELF=w", "p"}, "JIV_AGENT_SELF="), std::optional<std::string>("w"));
  EXPECT_EQ(env_token({"env", "A=1", "p", "JIV_AGENT_SELF=w"}, "JIV_AGENT_SELF="), std::nullopt);
  EXPECT_EQ(env_token({"sh", "JIV_AGENT_SELF=w"}, "JIV_AGENT_SELF="), std::nullopt);
}

}  // namespace
}  // namespace jiv::mux_server::pane_run
