#include "install/doctor_update/update_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "install/doctor_update/paths.h"

namespace jiv::doctor_update {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

struct UpdateRan {
  int code = 0;
  std::string out;
  std::string err;
};

UpdateRan update_run(const std::vector<std::string>& args, const UpdateSeams& seams = {}) {
  std::ostringstream out, err;
  UpdateRan r;
  r.code = run(args, seams, Streams{out, err});
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(UpdateCommand, ClassifiesBothSpellings) {
  const std::vector<std::string> a = {"update", "--check"}, b = {"doctor", "update"}, c = {"doctor", "cost"};
  EXPECT_EQ(classify(a), (std::vector<std::string>{"--check"}));
  EXPECT_EQ(classify(b), std::vector<std::string>{});
  EXPECT_EQ(classify(c), std::nullopt);
}

TEST(UpdateCommand, BadArgumentsExitTwoWithTheirTexts) {
  const std::string p = "jiv doctor update: ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--dry-run", std::string("\xff")}, p + "non-UTF-8 argument\n"},
      {{"-n"}, p + "unknown flag: -n\n"},
      {{"-f"}, p + "unknown flag: -f\n"},
      {{"somewhere"}, p + "unknown flag: somewhere\n"},
      {{""}, p + "unknown flag: \n"},
      {{"-x", "\xff"}, p + "unknown flag: -x\n"},  // the first bad word ends the parse
      {{"--dry-run", "--source"}, p + "--source requires a value\n"},
      {{"--check", "--dry-run"}, "--check cannot be combined with --dry-run, --rust, or --force\n"},
      {{"--check", "-F"}, "--check cannot be combined with --dry-run, --rust, or --force\n"},
      {{"--check", "--rust", "--no-rust"}, "--check cannot be combined with --dry-run, --rust, or --force\n"},
      {{"--rust", "--no-rust"}, p + "--rust and --no-rust are mutually exclusive\n"},
  };
  for (const auto& c : cases) {
    const UpdateRan r = update_run(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(UpdateCommand, OptionsTheirSpellingsAndRepeats) {
  auto parsed = parse_options({"-N", "--dry-run", "-F", "--rust", "--source", "/a", "--source", "--dry-run"});
  ASSERT_TRUE(std::holds_alternative<UpdateOptions>(parsed));
  const auto o = std::get<UpdateOptions>(parsed);
  EXPECT_TRUE(o.dry_run);
  EXPECT_TRUE(o.force);
  EXPECT_TRUE(o.force_native_leg);
  EXPECT_FALSE(o.skip_native_leg);
  EXPECT_EQ(o.source, "--dry-run");
  // `--source --dry-run` takes the flag as the path: not a dry run.
  const auto only = std::get<UpdateOptions>(parse_options({"--source", "--dry-run"}));
  EXPECT_FALSE(only.dry_run);
  EXPECT_EQ(only.source, "--dry-run");
  const auto check = std::get<UpdateOptions>(parse_options({"--check", "--no-rust", "--source", "/s"}));
  EXPECT_TRUE(check.check);
  EXPECT_TRUE(check.skip_native_leg);
}

TEST(UpdateCommand, TargetStateFrontMatter) {
  const fs::path root = testing::tree() / "project";
  const fs::path file = root / ".jiv/target-state.md";
  EXPECT_FALSE(target_state(root).in_progress);  // a missing file
  struct Case {
    const char* text;
    bool in_progress;
  } cases[] = {
      {"---\nstatus: IN_PROGRESS\n---\nbody\n", true},
      {"---\nstatus: DONE\n---\nstatus: IN_PROGRESS\n", false},
      {"---\nstatus: IN_PROGRESS\n", false},
      {"no front matter status: IN_PROGRESS", false},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.text);
    const auto state = target_state(root);
    EXPECT_EQ(state.in_progress, c.in_progress) << c.text;
    EXPECT_FALSE(state.warning.has_value());
  }
  // A file that cannot be read counts as in progress, and says so.
  fs::remove(file);
  fs::create_directories(file);
  const auto state = target_state(root);
  EXPECT_TRUE(state.in_progress);
  ASSERT_TRUE(state.warning.has_value());
  EXPECT_NE(state.warning->find("target-state.md at " + file.string() + " could not be read ("), std::string::npos);
  EXPECT_TRUE(state.warning->ends_with("); assuming IN_PROGRESS for safety"));
}

// The machine of one update: the source pin's stand-in answering with a checkout,
// the real claim and journal verbs behind it, and a PATH of chosen tools.
struct UpdateMachine {
  fs::path fake = testing::tree() / "fake";
  fs::path checkout = testing::tree() / "repo/cli";
  fs::path bin = testing::tree() / "bin";
  std::map<std::string, std::optional<std::string>> env(bool with_uv) {
    fs::create_directories(checkout);
    fs::create_directories(bin);
    testing::write_file(fake / "answers/source-pin-resolve",
                        R"({"decision": "allow", "path": ")" + checkout.string() + R"("})");
    std::error_code ec;
    if (with_uv) fs::create_symlink(testing::fake_bin("uv-bin/uv"), bin / "uv", ec);
    // Only the tools chosen here: a pip of the machine must not stand in for the installer.
    fs::create_symlink("/usr/bin/git", bin / "git", ec);
    return {{"JIV_AGENTS_BIN", testing::fake_bin("jiv-agents").string()},
            {"JIV_FAKE_DIR", fake.string()},
            {"FAKE_JIV_AGENTS_REAL", testing::bin("jiv-agents").string()},
            {"JIV_STATE_DIR", (testing::tree() / "state").string()},
            {"CARGO_HOME", (testing::tree() / "cargo").string()},
            {"JIV_REPO_ROOT", (testing::tree() / "project").string()},
            {"PATH", bin.string()},
            {"JIV_INSTALL_BUILD", std::nullopt},
            {"CI", std::nullopt}};
  }
  std::string calls() const { return testing::read_file(fake / "calls.jsonl"); }
};

bool update_claim_is_free() {
  const std::string pid = std::to_string(::getppid());
  auto taken = testing::run(
      {testing::bin("jiv-agents").string(), "claim", "acquire", "update:jiv", "--holder", "probe", "--pid", pid, "--json"});
  if (taken.exit_code != 0) return false;
  testing::run({testing::bin("jiv-agents").string(), "claim", "release", "update:jiv", "--holder", "probe"});
  return true;
}

TEST(UpdateCommand, ALoopInProgressRefusesEvenADryRunUnlessForced) {
  UpdateMachine m;
  EnvScope env(m.env(true));
  testing::write_file(testing::tree() / "project/.jiv/target-state.md", "---\nstatus: IN_PROGRESS\n---\n");
  const UpdateRan refused = update_run({"--dry-run", "--no-rust"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "[jiv doctor update] refused: target-state.md shows status: IN_PROGRESS. Updating mid-loop risks binary "
            "skew across subprocesses. Pass --force to override.\n");
  EXPECT_EQ(m.calls().find("source-pin"), std::string::npos);
  const UpdateRan forced = update_run({"--dry-run", "--no-rust", "--force"});
  EXPECT_EQ(forced.code, 0) << forced.err;
}

TEST(UpdateCommand, ADryRunShowsTheInstallerAndChangesNothing) {
  UpdateMachine m;
  {
    EnvScope env(m.env(true));
    int leg_runs = 0;
    UpdateSeams seams;
    seams.native_leg = [&](const fs::path& src, bool force, bool dry, std::vector<std::string>& failed, Streams) {
      ++leg_runs;
      EXPECT_EQ(src, m.checkout);
      EXPECT_TRUE(force);
      EXPECT_TRUE(dry);
      failed.push_back("dropped");
      return std::string("partial");
    };
    const UpdateRan r = update_run({"-N", "--rust"}, seams);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(leg_runs, 1);
    EXPECT_NE(r.out.find("Reinstalling jiv from " + m.checkout.string() + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("Would run: uv tool install --reinstall-package jiv --refresh-package jiv --compile-bytecode " +
                         m.checkout.string()),
              std::string::npos)
        << r.out;
    // No claim, no journal, no marker.
    EXPECT_EQ(m.calls().find("claim"), std::string::npos);
    EXPECT_EQ(m.calls().find("update-journal"), std::string::npos);
    EXPECT_FALSE(fs::exists(installed_rev_file()));
  }
  fs::remove(m.bin / "uv");
  EnvScope env(m.env(false));
  const UpdateRan none = update_run({"--dry-run", "--no-rust"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("Neither `uv` nor `pip` is available on PATH.\n"), std::string::npos);
}

TEST(UpdateCommand, ASourcePinThatCannotAnswerStopsBeforeAnyClaim) {
  UpdateMachine m;
  auto vars = m.env(false);
  vars["FAKE_SOURCE_PIN_RESOLVE_EXIT"] = "3";
  EnvScope env(vars);
  const UpdateRan r = update_run({"--no-rust"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("the deployed jiv-agents could not answer source-pin (missing, pre-source-pin, or "
                                "malformed); re-run the update with an explicit --source"))
      << r.err;
  EXPECT_NE(r.err.find("\ncause: "), std::string::npos);
  EXPECT_EQ(m.calls().find("claim"), std::string::npos);
}

TEST(UpdateCommand, NoInstallerReleasesTheClaimAndJournalsFailed) {
  UpdateMachine m;
  EnvScope env(m.env(false));
  const UpdateRan r = update_run({"--no-rust"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("Neither `uv` nor `pip` is available on PATH.\n"), std::string::npos);
  const std::string calls = m.calls();
  const auto started = calls.find(R"("--type","started")");
  const auto failed = calls.find(R"("--type","failed")");
  EXPECT_NE(started, std::string::npos) << calls;
  EXPECT_NE(failed, std::string::npos) << calls;
  EXPECT_LT(started, failed);
  EXPECT_EQ(calls.find(R"("--type","built")"), std::string::npos);
  EXPECT_TRUE(update_claim_is_free());
}

TEST(UpdateCommand, ALegThatThrowsStillReleasesTheClaim) {
  UpdateMachine m;
  EnvScope env(m.env(true));
  UpdateSeams seams;
  seams.native_leg = [](const fs::path&, bool, bool, std::vector<std::string>&, Streams) -> std::string {
    throw std::runtime_error("leg broke");
  };
  std::ostringstream out, err;
  EXPECT_THROW(run({}, seams, Streams{out, err}), std::runtime_error);
  const std::string calls = m.calls();
  const auto acquired = calls.find(R"(["claim","acquire","update:jiv")");
  ASSERT_NE(acquired, std::string::npos) << calls;
  EXPECT_NE(calls.find(R"(["claim","release","update:jiv")", acquired), std::string::npos) << calls;
  EXPECT_TRUE(update_claim_is_free());
}

// A failed front-end install skips the marker, the pin record and the post-install
// steps; a run that took 75 s (by the clock it is handed) is failed by its budget too.
TEST(UpdateCommand, AFailedInstallAndALongRunAreFailedSteps) {
  UpdateMachine m;
  auto vars = m.env(true);
  vars["FAKE_UV_INSTALL_EXIT"] = "1";
  EnvScope env(vars);
  UpdateSeams seams;
  auto t = std::chrono::steady_clock::time_point{};
  seams.now = [&t] {
    const auto at = t;
    t += std::chrono::seconds(75);
    return at;
  };
  seams.pause = [](std::chrono::milliseconds) {};
  seams.native_leg = [](const fs::path&, bool, bool dry, std::vector<std::string>&, Streams) {
    EXPECT_FALSE(dry);
    return std::string("skipped-no-crate");
  };
  const UpdateRan r = update_run({}, seams);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("jiv update: FAILED step(s): uv install, the 60s budget (took 75s); "), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(installed_rev_file()));
  const std::string calls = m.calls();
  EXPECT_EQ(calls.find("source-pin\",\"record"), std::string::npos) << calls;
  const auto started = calls.find(R"("--type","started")");
  const auto built = calls.find(R"("--type","built")");
  const auto failed = calls.find(R"("--type","failed")");
  ASSERT_NE(started, std::string::npos) << calls;
  ASSERT_NE(built, std::string::npos) << calls;
  ASSERT_NE(failed, std::string::npos) << calls;
  EXPECT_LT(started, built);
  EXPECT_LT(built, failed);
  EXPECT_NE(calls.find(R"("--outcome","ok")"), std::string::npos) << calls;
  EXPECT_TRUE(update_claim_is_free());
}

}  // namespace
}  // namespace jiv::doctor_update
