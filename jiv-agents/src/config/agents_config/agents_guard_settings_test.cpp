/*
 * Exercises the getters against real files: the tests write a project file, a global file or both
 * under the test tree, set variables through EnvScope and compare the result. Files are rewritten
 * or removed halfway through a test and the getter asked again, which works because nothing is
 * cached between calls. Expectations of a default rely on the other sources being absent.
 */
#include "config/agents_config/agents_guard_settings.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
using namespace jiv::agents_config;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {

fs::path settings_global_file() { return tree() / "home" / ".jiv" / "config.toml"; }

// With an empty text the project directory exists but gets no configuration file from this call.
fs::path settings_project(const std::string& toml) {
  fs::path p = tree() / "proj";
  fs::create_directories(p);
  if (!toml.empty()) write_file(p / ".jiv" / "config.toml", toml);
  return p;
}

}  // namespace

// Covers the order of trimming: quotes come off after the outer blanks, so a quoted " standard "
// keeps its inner blanks and is strict.
TEST(GuardPreset, EnvironmentWordsAsRead) {
  fs::path p = settings_project("");
  struct Case {
    const char* value;
    GuardPreset want;
  } cases[] = {
      {"\"off\"", GuardPreset::off},       {" off ", GuardPreset::off},
      {"standard", GuardPreset::standard}, {"Standard", GuardPreset::strict},
      {"Off", GuardPreset::strict},        {"strict", GuardPreset::strict},
      {"whatever", GuardPreset::strict},   {"\" standard \"", GuardPreset::strict},
  };
  for (const auto& c : cases) {
    EnvScope e("JIV_GUARD_PRESET", c.value);
    EXPECT_EQ(guard_preset(p), c.want) << c.value;
  }
}

// A variable set to the empty string is not a choice of strict; the lookup moves on to the file.
TEST(GuardPreset, EmptyVariableFallsToTheGlobalFile) {
  fs::path p = settings_project("");
  write_file(settings_global_file(), "[guards]\npreset = \"off\"\n");
  EnvScope e("JIV_GUARD_PRESET", "");
  EXPECT_EQ(guard_preset(p), GuardPreset::off);
}

TEST(GuardPreset, ProjectFileCannotWeakenTheGuards) {
  // The project's own file lies within the agent's reach: its "off" is not read.
  fs::path p = settings_project("[guards]\npreset = \"off\"\n");
  // Unsets the variable, so a value from the surrounding environment can't decide the result.
  EnvScope e("JIV_GUARD_PRESET", std::nullopt);
  // Standard is the default, which shows that the project's "off" was not consulted.
  EXPECT_EQ(guard_preset(p), GuardPreset::standard);
  write_file(settings_global_file(), "[guards]\npreset = \"strict\"\n");
  EXPECT_EQ(guard_preset(p), GuardPreset::strict);
}

TEST(GuardPreset, AnAgentsProcessCannotSwitchTheGuardsOff) {
  fs::path p = settings_project("");
  // With JIV_AGENT_SELF set the process counts as an agent's, and the "off" beside it is
  // disregarded.
  EnvScope e({{"JIV_GUARD_PRESET", "off"}, {"JIV_AGENT_SELF", "agent-1"}});
  EXPECT_EQ(guard_preset(p), GuardPreset::standard);
  // The operator's own file still decides for an agent's process.
  write_file(settings_global_file(), "[guards]\npreset = \"strict\"\n");
  EXPECT_EQ(guard_preset(p), GuardPreset::strict);
}

TEST(GuardPreset, GlobalValueKinds) {
  fs::path p = settings_project("");
  EnvScope e("JIV_GUARD_PRESET", std::nullopt);
  EXPECT_EQ(guard_preset(p), GuardPreset::standard);
  write_file(settings_global_file(), "[guards]\npreset = 3\n");
  // The number 3 is present but not text, so it gives strict and not the standard of an absent
  // key.
  EXPECT_EQ(guard_preset(p), GuardPreset::strict);
  write_file(settings_global_file(), "[guards]\npreset = \"standard\"\n");
  EXPECT_EQ(guard_preset(p), GuardPreset::standard);
  EXPECT_EQ(guard_preset_word(GuardPreset::off), "off");
}

TEST(RetireGrace, EnvironmentThenEitherKeyPerFile) {
  // The nearer file uses the recovery key and the global one the agents key, so the result tells
  // whether file order or key order wins.
  fs::path p = settings_project("[recovery]\nretire_grace_s = 120\n");
  write_file(settings_global_file(), "[agents]\nretire_grace_s = 50\n");
  {
    EnvScope e("JIV_AGENTS_RETIRE_GRACE_SECS", "0");
    EXPECT_EQ(retire_grace_secs(p), 0u);
  }
  {
    EnvScope e("JIV_AGENTS_RETIRE_GRACE_SECS", " +60 ");
    EXPECT_EQ(retire_grace_secs(p), 60u);
  }
  // None of these parses as an unsigned decimal, so the project's 120 applies; "+" has a sign but
  // no digits.
  for (const char* v : {"", " ", "10m", "-5", "+"}) {
    EnvScope e("JIV_AGENTS_RETIRE_GRACE_SECS", v);
    EXPECT_EQ(retire_grace_secs(p), 120u) << v;
  }
  // A fraction under agents is skipped; the same file's recovery value is next.
  write_file(p / ".jiv" / "config.toml", "[agents]\nretire_grace_s = 1.5\n[recovery]\nretire_grace_s = 120\n");
  EXPECT_EQ(retire_grace_secs(p), 120u);
  write_file(p / ".jiv" / "config.toml", "[agents]\nretire_grace_s = \"30\"\n");
  EXPECT_EQ(retire_grace_secs(p), 50u);  // a text holding digits does not count
  fs::remove(settings_global_file());
  // The project's text value is still unusable and no other file is left, hence the default.
  EXPECT_EQ(retire_grace_secs(p), 900u);
}

TEST(OpenWorkRetire, ZeroIsNotAccepted) {
  fs::path p = settings_project("[agents.reap]\nopen_work_retire_s = 0\n");
  write_file(settings_global_file(), "[agents.reap]\nopen_work_retire_s = 600\n");
  // Zero in the variable and zero in the project file are both passed over before the global 600
  // is reached.
  EnvScope e("JIV_AGENTS_OPEN_WORK_RETIRE_SECS", "0");
  EXPECT_EQ(open_work_retire_secs(p), 600u);
  fs::remove(settings_global_file());
  EXPECT_EQ(open_work_retire_secs(p), 86400u);
  EnvScope e2("JIV_AGENTS_OPEN_WORK_RETIRE_SECS", "+42");
  EXPECT_EQ(open_work_retire_secs(p), 42u);
}

TEST(RosterScope, FirstFileWithTheKeyDecides) {
  fs::path p = settings_project("[agents.reap]\nroster_scope = \"  ALL \"\n");
  EXPECT_EQ(roster_scope(p), RosterScope::all);
  write_file(p / ".jiv" / "config.toml", "[agents.reap]\nroster_scope = 3\n");
  write_file(settings_global_file(), "[agents.reap]\nroster_scope = \"off\"\n");
  // The project's 3 settles the lookup even though it is no scope word; the global "off" shows
  // through once that file is removed.
  EXPECT_EQ(roster_scope(p), RosterScope::default_scope);
  fs::remove(p / ".jiv" / "config.toml");
  EXPECT_EQ(roster_scope(p), RosterScope::off);
}

TEST(HarnessSettings, YoloBeatAndBlueprint) {
  fs::path p = settings_project(
      "[agents.codex]\nheadless_yolo = \"true\"\nbeat = \" ÉTÉ \"\n"
      "[agents.profiles.blueprint]\nmax_live = -1\nmax_live_per_territory = 0\n");
  // The text "true" is not a boolean, so it is passed over.
  EXPECT_FALSE(headless_yolo_enabled(p, "codex"));
  write_file(settings_global_file(),
             "[agents.codex]\nheadless_yolo = true\n[agents.profiles.blueprint]\nmax_live = 7\n");
  EXPECT_TRUE(headless_yolo_enabled(p, "codex"));
  EXPECT_FALSE(headless_yolo_enabled(p, "gemini"));
  // Needs Unicode lowering, as É lies outside ASCII.
  EXPECT_EQ(agents_beat(p, "codex"), std::optional<std::string>("été"));
  EXPECT_EQ(agents_beat(p, "gemini"), std::nullopt);
  // The project's -1 is out of range, so the global 7 is taken.
  EXPECT_EQ(blueprint_profile_value(p, "max_live"), std::optional<uint32_t>(7));
  EXPECT_EQ(blueprint_profile_value(p, "max_live_per_territory"), std::optional<uint32_t>(0));
  write_file(settings_global_file(), "[agents.profiles.blueprint]\nmax_live = 4294967296\n");
  // 4294967296 is one above the 32-bit maximum and the project still says -1, so no file has a
  // fitting value.
  EXPECT_EQ(blueprint_profile_value(p, "max_live"), std::nullopt);
}

TEST(Seconds, DefaultsAndOverrides) {
  fs::path p = settings_project("[agents]\nsingle_flight_ttl_seconds = 5\nhold_escalate_after_s = 0\n");
  EXPECT_EQ(single_flight_ttl(p), 5u);
  EXPECT_EQ(single_flight_join_budget(p), 30u);
  // The configured 0 gives way to the default.
  EXPECT_EQ(hold_escalate_after(p), 5400u);
  EXPECT_EQ(reap_receipt_retain_days(p), 7u);
}
