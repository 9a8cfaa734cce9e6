/*
 * Pins the exact argument order of the three spawn command lines and the refusal messages of the
 * extra-flag checks. The launch tests start from one small request and compare whole lists, so a
 * moved, missing or additional argument fails them. The flag tests go through the list check,
 * which runs the single-flag check on each element.
 */
#include "mux/agents/spawn_argv.h"

#include <gtest/gtest.h>

namespace jiv::mux_agents::dispatch_launch {
namespace {

using V = std::vector<std::string>;

proto::AgentLaunchRequest base() {
  proto::AgentLaunchRequest r;
  r.cwd = "/p";
  r.harness = "codex";
  return r;
}

// With every optional field set, the expected list fixes the order. The extra flags come after the
// composer's own and before the closing `--prompt-file -`.
TEST(LaunchSpawnArgv, PutsEveryFieldInItsPlace) {
  auto r = base();
  r.substrate = "pane";
  r.split = "right";
  r.node = "n1";
  r.force = true;
  r.route = "rt";
  r.model = "m";
  r.provider = "pv";
  r.effort = "high";
  r.permission_mode = "auto";
  r.placement = "new";
  // Zero is a real portal number here and must come out as "--portal 0", not be taken for unset.
  r.portal = 0;
  r.extra_flags = {"--account", "a1"};
  EXPECT_EQ(launch_spawn_argv("/bin/jiv", r, "t1"),
            (V{"/bin/jiv", "agents", "spawn", "--harness", "codex", "--cwd", "/p", "--node", "n1", "--substrate", "pane",
               "--mux-session", "t1", "--no-wait", "--force", "--route", "rt", "--model", "m", "--provider", "pv",
               "--effort", "high", "--permission-mode", "auto", "--tab", "new", "--portal", "0", "--split", "right",
               "--account", "a1", "--prompt-file", "-"}));
}

// `--harness` is dropped only when the model names the harness and no provider is given. The
// session "s" is passed in each case but appears in none, because only the exact substrate "pane"
// brings `--mux-session`.
TEST(LaunchSpawnArgv, HarnessAndSubstrateRules) {
  struct Case {
    const char* name;
    bool names_harness;
    std::optional<std::string> provider;
    std::string substrate;
    V want;
  } cases[] = {
      {"model names the harness", true, std::nullopt, "", V{"j", "agents", "spawn", "--cwd", "/p", "--no-wait"}},
      {"a provider keeps the harness", true, "pv", "",
       V{"j", "agents", "spawn", "--harness", "codex", "--cwd", "/p", "--no-wait", "--provider", "pv"}},
      {"other case of pane", false, std::nullopt, "Pane",
       V{"j", "agents", "spawn", "--harness", "codex", "--cwd", "/p", "--substrate", "Pane", "--no-wait"}},
      {"thread", false, std::nullopt, "thread",
       V{"j", "agents", "spawn", "--harness", "codex", "--cwd", "/p", "--substrate", "thread", "--no-wait"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base();
    r.model_names_harness = c.names_harness;
    r.provider = c.provider;
    r.substrate = c.substrate;
    V want = c.want;
    // The table leaves out this shared ending, which each launch must have.
    want.insert(want.end(), {"--prompt-file", "-"});
    EXPECT_EQ(launch_spawn_argv("j", r, "s"), want);
  }
}

TEST(DispatchSpawnArgv, NodeAccountAndPlan) {
  EXPECT_EQ(dispatch_spawn_argv("j", "n1", std::nullopt), (V{"j", "agents", "spawn", "--node", "n1", "--no-wait"}));
  // An empty account is different from none: the flag stays, followed by an empty argument.
  EXPECT_EQ(dispatch_spawn_argv("j", "n1", std::string()),
            (V{"j", "agents", "spawn", "--node", "n1", "--no-wait", "--account", ""}));
  EXPECT_EQ(plan_spawn_argv("j", "n1", "a"), (V{"j", "agents", "spawn", "--node", "n1", "--no-wait", "--account", "a",
                                                "--agent", "jiv:architect", "/jiv:blueprint n1"}));
}

TEST(ExtraFlags, RefusesWhatAChipControls) {
  const std::string wide(300, 'x');
  std::string three_byte;
  // Builds 300 characters of three bytes each, 900 bytes in all.
  for (int i = 0; i < 300; ++i) three_byte += "\xE2\x82\xAC";
  // The refusal names the flag up to its "=", so "-Pp=1" is reported as "-Pp". The NUL case gives
  // its length, 3, because a plain literal would end at the NUL.
  struct Case {
    std::string flag;
    std::optional<std::string> refusal;
  } cases[] = {
      {"--model=x", "--model is controlled by a composer chip"},
      {"--model", "--model is controlled by a composer chip"},
      {"-mopus", "-mopus is controlled by a composer chip"},
      {"-Pp=1", "-Pp is controlled by a composer chip"},
      {"-m", "-m is controlled by a composer chip"},
      {"--no-wait", "--no-wait is controlled by a composer chip"},
      {"--permission-mode=a", "--permission-mode is controlled by a composer chip"},
      {"--modelx", std::nullopt},
      {"-", std::nullopt},
      {"opus", std::nullopt},
      {"--force", std::nullopt},
      {"--account=a", std::nullopt},
      {"--agent", std::nullopt},
      {std::string(1024, 'a'), std::nullopt},
      {std::string(1025, 'a'), "an extra launch flag is invalid or too long"},
      {three_byte, std::nullopt},
      {std::string("a\0b", 3), "an extra launch flag is invalid or too long"},
  };
  for (const auto& c : cases) {
    // Cuts the label so that the 1024 and 1025 character flags don't flood a failure message.
    SCOPED_TRACE(c.flag.substr(0, 40));
    auto got = validate_extra_flags({c.flag});
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.refusal);
    } else {
      EXPECT_TRUE(got) << got.error();
    }
  }
}

TEST(ExtraFlags, CountsBeforeLookingAtAnyFlag) {
  EXPECT_TRUE(validate_extra_flags(V(64, "x")));
  V over(65, "x");
  // This flag would be refused by itself, so getting the count message shows that the count is
  // checked first.
  over[0] = "--model";
  ASSERT_FALSE(validate_extra_flags(over));
  EXPECT_EQ(validate_extra_flags(over).error(), "extra launch flags exceed 64 argv values");
}

}  // namespace
}  // namespace jiv::mux_agents::dispatch_launch
