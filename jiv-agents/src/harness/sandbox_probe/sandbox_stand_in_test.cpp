// The codex stand-in's `sandbox` command, which the probe tests rely on to
// confine like the real wrapper: its write rules by sandbox mode and writable
// roots, and its refusals by knob.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

// `want_exit` is 0 for an allowed write and 1 for a refused one; a 1 also makes the loop check the
// refusal text.
struct StandInCase {
  std::string mode;
  std::vector<std::string> roots;
  std::string script;
  int want_exit;
};

jiv::testing::ProcResult run_stand_in_sandbox(const fs::path& cwd, const std::string& mode,
                                              const std::vector<std::string>& roots,
                                              const std::vector<std::string>& command, const std::string& knobs = "") {
  std::vector<std::string> argv = {jiv::testing::fake_bin("codex").string(), "sandbox", "-c",
                                   "sandbox_mode=\"" + mode + "\""};
  // With no roots the option is left out entirely, instead of being passed as an empty list.
  if (!roots.empty()) argv.insert(argv.end(), {"-c", "sandbox_workspace_write.writable_roots=" + nlohmann::json(roots).dump()});
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  jiv::testing::RunOptions o;
  o.cwd = cwd;
  o.env = {{"JIV_FAKE_DIR", (tree() / "stand-in-fake").string()}, {"FAKE_CODEX_SANDBOX_RUN", knobs}};
  return jiv::testing::run(argv, o);
}

TEST(CodexSandboxStandIn, WritesFollowTheModeAndTheWritableRoots) {
  const fs::path cwd = tree() / "work", granted = tree() / "granted";
  fs::create_directories(cwd / "my dir");
  fs::create_directories(granted);
  // This directory must exist, so that only the sandbox can be the cause when a write into it
  // fails.
  fs::create_directories(tree() / "granted-not");
  const std::string g = granted.string();
  // "granted-not" begins with the same text as the granted root, so comparing plain prefixes would
  // wrongly let it through. "2>&1" joins two streams and names no file, so it must pass. Under
  // read-only the granted root does not help.
  const std::vector<StandInCase> cases = {
      {"workspace-write", {}, "printf x > inside", 0},
      {"workspace-write", {}, "printf x > 'my dir/f'", 0},
      {"workspace-write", {}, "printf x > ../outside", 1},
      {"workspace-write", {}, "printf x >> ../outside", 1},
      {"workspace-write", {g}, "printf x > " + g + "/f", 0},
      {"workspace-write", {g}, "printf x > " + g + "-not/f", 1},
      {"workspace-write", {}, "echo hi 2>&1", 0},
      {"read-only", {g}, "printf x > inside", 1},
      {"danger-full-access", {}, "printf x > ../outside", 0},
  };
  for (const auto& c : cases) {
    auto r = run_stand_in_sandbox(cwd, c.mode, c.roots, {"/bin/sh", "-c", c.script});
    EXPECT_EQ(r.exit_code, c.want_exit) << c.mode << ": " << c.script << "\n" << r.err;
    if (c.want_exit == 1) {
      // The shell can also fail to open a file, so the exact text shows that the sandbox refused
      // the write.
      EXPECT_EQ(r.err, "sandbox: write denied\n") << c.script;
    }
  }
  // An allowed write really happens; a refused one leaves nothing.
  EXPECT_EQ(jiv::testing::read_file(cwd / "my dir/f"), "x");
  EXPECT_EQ(jiv::testing::read_file(granted / "f"), "x");
  EXPECT_FALSE(fs::exists(tree() / "granted-not/f"));
}

TEST(CodexSandboxStandIn, KnobsRefuseGhAndGitOrBreakTheEcho) {
  const fs::path cwd = tree() / "knobbed";
  fs::create_directories(cwd);
  // Both knobs are set, yet gh must get the network refusal, so each knob acts on its own program.
  auto gh = run_stand_in_sandbox(cwd, "workspace-write", {}, {"gh", "api", "rate_limit"}, "deny-gh,deny-git");
  EXPECT_EQ(gh.exit_code, 1);
  EXPECT_EQ(gh.err, "sandbox: network denied\n");
  auto git = run_stand_in_sandbox(cwd, "workspace-write", {}, {"git", "update-ref", "--stdin"}, "deny-git");
  EXPECT_EQ(git.exit_code, 1);
  EXPECT_EQ(git.err, "sandbox: write denied\n");
  auto echo = run_stand_in_sandbox(cwd, "workspace-write", {}, {"/bin/echo", "abc"}, "broken-echo");
  EXPECT_EQ(echo.out, "garbled\n");
  // The same command without the knob returns its word unchanged, so the garbled text above comes
  // from the knob.
  auto plain = run_stand_in_sandbox(cwd, "workspace-write", {}, {"/bin/echo", "abc"});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.out, "abc\n");
  // Read-only would refuse this write; the knob overrides the mode, and the file's content proves
  // that the write happened.
  auto open = run_stand_in_sandbox(cwd, "read-only", {}, {"/bin/sh", "-c", "printf x > ../opened"}, "open");
  EXPECT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(jiv::testing::read_file(tree() / "opened"), "x");
}

}  // namespace
