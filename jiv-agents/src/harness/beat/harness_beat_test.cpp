/*
 * Drives the `harness-beat` verb through string streams and checks exit code, stdout and stderr
 * together. The fixture points JIV_HOME into the test's tree, `configure` writes the config file
 * there, and `beat` runs the verb on given arguments. Expected beats come from the packaged
 * contract, so changing a harness row there can change the answers wanted here.
 */
#include "harness/beat/harness_beat.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "registry/identity/session_ambient.h"

namespace jiv::harness_beat {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;

struct BeatRun {
  int code;
  std::string out, err;
};

// Runs the verb in process, so nothing reaches the real standard streams.
BeatRun beat(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = run(args, out, err);
  return {code, out.str(), err.str()};
}

// No harness identity in the environment, whatever session runs the tests.
std::map<std::string, std::optional<std::string>> no_identity() {
  // An entry holding nullopt stands for a variable to be absent, which differs from one set to an
  // empty string. Tests may overwrite single entries before building the EnvScope.
  std::map<std::string, std::optional<std::string>> e;
  for (const auto& row : spawn_context::kSessionMarkers) e[row.variable] = std::nullopt;
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "TARGET_SESSION_ID", "CLAUDECODE_SESSION_ID",
                        "HERMES_SESSION_ID", "CODEX_COMPANION_SESSION_ID"})
    e[v] = std::nullopt;
  return e;
}

// The temporary places of the test's own tree, for every test here.
class HarnessBeat : public ::testing::Test {
 protected:
  HarnessBeat() : env_({{"JIV_HOME", (tree() / "home/.jiv").string()}, {"TMPDIR", (tree() / "tmp").string()}}) {}

 private:
  EnvScope env_;
};

// The path has to match the JIV_HOME set by the fixture, or the verb would not see the file.
void configure(const std::string& toml) { write_file(tree() / "home" / ".jiv" / "config.toml", toml); }

TEST_F(HarnessBeat, ConfiguredWordOrRowBeatWithItsSource) {
  struct Case {
    std::string harness;
    std::optional<std::string> configured;
    std::string out;
  };
  // nullopt writes no config file, while "" writes an empty `beat` value; the codex rows show that
  // the second is reported as not a beat.
  for (const auto& c : std::vector<Case>{
           {"claude", std::nullopt, "beat: loop (capability row)\n"},
           {"codex", std::nullopt, "beat: goal (capability row)\n"},
           {"gemini", std::nullopt, "beat: daemon (capability row)\n"},  // a row without a beat
           {"claude", "daemon", "beat: daemon (config)\n"},
           {"claude", "schedule", "beat: schedule (config)\n"},
           {"opencode", "goal", "beat: goal (config)\n"},
           {"claude", "auto", "beat: loop (capability row)\n"},
           {"claude", "sometimes", "beat: loop (capability row; config value is not a beat)\n"},
           {"codex", "", "beat: goal (capability row; config value is not a beat)\n"},
           // The setting's reader folds case and blanks before the beat is chosen.
           {"codex", " Loop ", "beat: loop (config)\n"},
       }) {
    // Drops the file of the previous case, which would otherwise still apply to a case without a
    // setting.
    fs::remove(tree() / "home" / ".jiv" / "config.toml");
    if (c.configured) configure("[agents." + c.harness + "]\nbeat = \"" + *c.configured + "\"\n");
    auto r = beat({"--harness", c.harness});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.harness << " " << c.configured.value_or("-");
    EXPECT_EQ(r.err, "");
  }
  // A setting for another harness is not this one's.
  configure("[agents.codex]\nbeat = \"daemon\"\n");
  EXPECT_EQ(beat({"--harness", "claude"}).out, "beat: loop (capability row)\n");
}

TEST_F(HarnessBeat, UsageAndResolutionErrorsExitTwoWithNothingOnStdout) {
  // Needed for the case with empty arguments: with an identity left in the environment the verb
  // could find a harness and succeed.
  EnvScope env(no_identity());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = "jiv-agents: usage: harness-beat [--harness <name>]\n";
  for (const auto& c : std::vector<Case>{
           {{"--harness"}, usage},
           {{"--harness", "claude", "extra"}, usage},
           {{"--name", "claude"}, usage},
           {{"claude"}, usage},
           {{}, "jiv-agents harness-beat: no harness resolved; pass --harness <name>\n"},
           {{"--harness", ""}, "jiv-agents harness-beat: no harness resolved; pass --harness <name>\n"},
           {{"--harness", "x"}, "jiv-agents harness-beat: no capability row for harness \"x\"\n"},
           {{"--harness", "Claude"}, "jiv-agents harness-beat: no capability row for harness \"Claude\"\n"},
       }) {
    auto r = beat(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(HarnessBeat, WithoutArgumentsTheCallersOwnHarnessIsUsed) {
  auto vars = no_identity();
  // Puts back one identity variable, so the answer can only come from this name.
  vars["JIV_HARNESS_NAME"] = "codex";
  EnvScope env(vars);
  auto r = beat({});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "beat: goal (capability row)\n");
  // Calls `resolve` directly to check the bare source text, without the formatting `run` adds.
  auto resolved = resolve("codex", tree());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->source, "capability row");
}

}  // namespace
}  // namespace jiv::harness_beat
