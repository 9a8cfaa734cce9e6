/*
 * Pins the placement rules through tables of params and exact messages, so changing a refusal's
 * wording breaks a test here. The rule tests pass JSON straight in. The portal tests run a real
 * child process: fake_jiv writes a shell script, JIV_BIN points the code at it, and the script's
 * log shows which arguments arrived, or, by not existing, that nothing ran. EnvScope objects
 * supply the environment variables each case depends on.
 */
#include "spawn/dispatch/placement.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::spawn_placement {
namespace {

namespace fs = std::filesystem;

TEST(DefaultSubstrate, Table) {
  // Covers the fallback as well as the names: no provider and the non-text provider 3 both behave
  // like codex.
  const std::pair<Json, const char*> cases[] = {
      {Json::object(), "thread"},           {{{"provider", "gemini"}}, "pane"},
      {{{"provider", 3}}, "thread"},        {{{"provider", "opencode"}}, "thread"},
      {{{"provider", "claude"}}, "thread"}, {{{"provider", "pi"}}, "pane"},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(default_substrate(params), want) << params.dump();
}

TEST(PythonSeam, OnlyAZeroTurnsItOff) {
  // The gate is matched as exact text, so "00", "false" and the empty string leave the seam
  // needed, just like an unset variable.
  const std::pair<std::optional<std::string>, bool> gates[] = {
      {std::nullopt, true}, {"0", false}, {"00", true}, {"false", true}, {"", true}};
  for (const auto& [gate, needs] : gates) {
    jiv::testing::EnvScope env({{"JIV_SPAWN_GATE", gate}, {"JIV_AGENT_SELF", std::nullopt}});
    EXPECT_EQ(spawn_needs_python_seam(Json::object()), needs) << gate.value_or("<unset>");
    // Holds for all the gates: "0" returns false before params are read, and the others find the
    // member present.
    EXPECT_FALSE(spawn_needs_python_seam({{"defaults_applied", nullptr}})) << "null still counts as applied";
  }
  // An agent's own spawn never skips the front end's defaults.
  jiv::testing::EnvScope agent({{"JIV_SPAWN_GATE", "0"}, {"JIV_AGENT_SELF", "w0"}});
  // The same "0" that lets an operator skip the seam has no effect once JIV_AGENT_SELF names an
  // agent.
  EXPECT_TRUE(spawn_needs_python_seam(Json::object()));
}

TEST(ValidatePlacement, RefusalTable) {
  struct Case {
    Json params;
    const char* substrate;
    std::optional<std::string> want;
  };
  // The portal values -1, "3" and 2.5 pass on a pane because they do not count as portals, while 3
  // is refused. Likewise squad 4 is not text and is ignored. "Left" fails because the direction is
  // matched with its case, and it gets that far only because portal 3 already satisfied the thread
  // check.
  const Case cases[] = {
      {{{"squad", "   "}}, "pane", "--workspace/-s needs a nonblank workspace name"},
      {Json::object(), "pane", std::nullopt},
      {{{"portal", 3}},
       "pane",
       "--portal applies only to --substrate thread; a pane hosts its own geometry and headless hosts no session at "
       "all"},
      {{{"portal", -1}}, "pane", std::nullopt},
      {{{"portal", "3"}}, "pane", std::nullopt},
      {{{"portal", 2.5}}, "pane", std::nullopt},
      {{{"at", "%3"}, {"portal", 1}}, "bg", "--at applies only to --substrate pane (a thread has no calling pane)"},
      {{{"portal", 1}}, "bg", std::nullopt},
      {{{"split", "left"}},
       "bg",
       "--workspace/-s, --split/-x, and --tab on --substrate thread need --portal N: a thread hosts no pane until a "
       "portal opens one, so the placement has nothing to place"},
      {{{"tab", "t"}},
       "headless",
       "--workspace/-s, --split/-x, --at, and --tab apply only to --substrate pane (bg/headless have no pane "
       "geometry)"},
      {{{"portal", 3}, {"split", "left"}}, "bg", std::nullopt},
      {{{"portal", 3}, {"split", "Left"}}, "bg", "--split/-x must be left, right, up, or down (got \"Left\")"},
      {{{"split", "a\"b"}}, "pane", "--split/-x must be left, right, up, or down (got \"a\\\"b\")"},
      {{{"tab", " "}}, "pane", "--tab needs a nonblank selector or pane-group name"},
      {{{"squad", 4}, {"tab", "x"}}, "pane", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_spawn_placement(c.params, c.substrate), c.want) << c.params.dump() << " " << c.substrate;
}

TEST(InteractiveDefaults, ClaudeGetsModeAndAMintedSession) {
  int mints = 0;
  // Counts its calls, so the ids are predictable and the total at the end shows which requests
  // asked for one.
  MintId mint = [&]() -> Result<std::string, std::string> { return "id" + std::to_string(++mints); };
  // Starts with host_mode "thread" to show that the value is overwritten, not just filled in when
  // missing.
  Json p = {{"provider", "claude"}, {"host_mode", "thread"}};
  EXPECT_EQ(apply_interactive_defaults(p, mint), std::nullopt);
  EXPECT_EQ(
      p, (Json{{"provider", "claude"}, {"host_mode", "interactive"}, {"mode", "interactive"}, {"session_id", "id1"}}));

  // A resumed session already has an id, so mode is filled in but no session_id is added.
  Json resumed = {{"provider", "claude"}, {"resume_id", "r"}};
  EXPECT_EQ(apply_interactive_defaults(resumed, mint), std::nullopt);
  EXPECT_EQ(resumed,
            (Json{{"provider", "claude"}, {"resume_id", "r"}, {"host_mode", "interactive"}, {"mode", "interactive"}}));

  // The caller's mode "print" is kept, and because it is not interactive nothing is minted.
  Json printing = {{"provider", "claude"}, {"mode", "print"}};
  EXPECT_EQ(apply_interactive_defaults(printing, mint), std::nullopt);
  EXPECT_FALSE(printing.contains("session_id"));

  Json gemini = {{"provider", "gemini"}};
  EXPECT_EQ(apply_interactive_defaults(gemini, mint), std::nullopt);
  EXPECT_EQ(gemini, (Json{{"provider", "gemini"}, {"host_mode", "interactive"}}));
  // Four requests have gone through by now, and only the first one needed an id.
  EXPECT_EQ(mints, 1);

  Json failing = {{"provider", "claude"}};
  MintId broken = []() -> Result<std::string, std::string> { return Err(std::string("no entropy")); };
  EXPECT_EQ(apply_interactive_defaults(failing, broken), "no entropy");
  // A failed mint still leaves both defaults in place, so callers cannot treat an error as "params
  // unchanged".
  EXPECT_EQ(failing, (Json{{"provider", "claude"}, {"host_mode", "interactive"}, {"mode", "interactive"}}));
}

// A stand-in umbrella program that logs its arguments, one per line, and answers as told.
fs::path fake_jiv(const std::string& body) {
  fs::path p = jiv::testing::tree() / "bin" / "jiv";
  // "$0.log" puts the log beside the script under the script's own name. Lines are appended, so a
  // second run in the same tree would add to the first one's log.
  jiv::testing::write_file(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.log\"; done\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Takes the output of `f` through gtest's capture, which supports one capture at a time, so calls
// must not be nested.
std::string captured_stdout(const std::function<void()>& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

TEST(PortalPlacement, BuildsTheMuxCommand) {
  auto jiv = fake_jiv("echo placed\n");
  jiv::testing::EnvScope env({{"JIV_BIN", jiv.string()}, {"JIV_PANE", " %12 "}});
  // Without a portal the function returns before it looks at the other flags, so even a valid
  // split starts no process.
  EXPECT_EQ(place_thread_portal_after_spawn({{"split", "left"}}, "w"), std::nullopt) << "no portal: nothing runs";
  EXPECT_FALSE(fs::exists(jiv.string() + ".log"));

  std::optional<std::string> error;
  auto out = captured_stdout([&] {
    error = place_thread_portal_after_spawn(
        {{"portal", 2}, {"squad", "s"}, {"split", ""}, {"tab", "t"}, {"from", " current "}}, "w");
  });
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(out, "placed\n");
  // The empty split is gone, and " current " has become --at 12, taken from JIV_PANE " %12 " and
  // placed after the table's flags.
  EXPECT_EQ(jiv::testing::read_file(jiv.string() + ".log"),
            "mux\nthread\nw\n--portal\n2\n--workspace\ns\n--tab\nt\n--at\n12\n");
}

TEST(PortalPlacement, FromCurrentNeedsACallingPane) {
  auto jiv = fake_jiv("");
  // Three ways to have no usable pane: the variable unset, nothing left after the percent sign,
  // and "x1", which is not a decimal number.
  for (std::optional<std::string> pane :
       {std::optional<std::string>(), std::optional<std::string>("%"), std::optional<std::string>("%x1")}) {
    jiv::testing::EnvScope env({{"JIV_BIN", jiv.string()}, {"JIV_PANE", pane}});
    auto error = place_thread_portal_after_spawn({{"portal", 1}, {"from", "current"}}, "w");
    ASSERT_TRUE(error) << pane.value_or("<unset>");
    EXPECT_EQ(error->rfind("--from current needs a calling pane;", 0), 0u) << *error;
  }
  // A missing log proves that the refusal comes before the command is started.
  EXPECT_FALSE(fs::exists(jiv.string() + ".log"));
}

TEST(PortalPlacement, FailureNamesTheDetail) {
  struct Case {
    std::string body;
    std::string detail;
  };
  // The first script writes to both streams and stderr wins. The second has only stdout, which is
  // used after trimming. The third is silent and gets the fixed text.
  const Case cases[] = {
      {"echo 'no such portal' >&2; echo out; exit 3\n", "no such portal"},
      {"echo '  only stdout  '; exit 1\n", "only stdout"},
      {"exit 1\n", "no output"},
  };
  for (const auto& c : cases) {
    auto jiv = fake_jiv(c.body);
    jiv::testing::EnvScope env({{"JIV_BIN", jiv.string()}});
    std::optional<std::string> error;
    // "w2" is an ordinary --from value, so this path never needs JIV_PANE.
    captured_stdout([&] { error = place_thread_portal_after_spawn({{"portal", 4}, {"from", "w2"}}, "w"); });
    EXPECT_EQ(error, "portal 4 placement failed: " + c.detail +
                         " (the worker is live; place it with 'jiv mux thread w --portal 4')");
  }
  jiv::testing::EnvScope env({{"JIV_BIN", (jiv::testing::tree() / "missing").string()}});
  auto error = place_thread_portal_after_spawn({{"portal", 4}}, "w");
  ASSERT_TRUE(error);
  // Only the prefix is compared, because the rest depends on how the system reports a program that
  // does not exist.
  EXPECT_EQ(error->rfind("portal 4 placement failed: ", 0), 0u) << *error;
}

}  // namespace
}  // namespace jiv::spawn_placement
