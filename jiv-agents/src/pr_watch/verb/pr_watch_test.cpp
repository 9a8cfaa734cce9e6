/*
 * Drives the verb end to end in a scratch tree, with a fake `launchctl` first on the PATH and the
 * environment pointing the agents directory and home into that tree. Each test builds a stage,
 * runs commands through it with canned input, and checks the exit code, the captured streams and
 * the files left behind. Later runs within a test depend on what earlier ones wrote, so their
 * order matters.
 */
#include "pr_watch/verb/pr_watch.h"

#include <gtest/gtest.h>

#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"

namespace jiv::pr_watch {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tree;
using testing::write_file;

using Ran = testing::Captured;

// Holds the process-wide state a test changes: environment variables and the working directory.
// The path members are declared in dependency order, since `plist` is built from `agents`.
struct Stage {
  fs::path cwd = tree() / "repo";
  fs::path agents = tree() / "LA";
  fs::path plist = agents / "local.jiv.pr-watcher.plist";
  testing::EnvScope env{{{"JIV_FAKE_DIR", (tree() / "fake").string()},
                         {"PATH", testing::fake_bin("launchctl").parent_path().string() + ":/usr/bin:/bin"},
                         {"JIV_TEST_PR_WATCH_LAUNCH_AGENTS_DIR", (tree() / "LA").string()},
                         {"HOME", (tree() / "home").string()}}};
  // The directory to return to; without restoring it, later tests in the process would start
  // inside this stage's repo.
  fs::path was;
  Stage() {
    fs::create_directories(cwd);
    was = fs::current_path();
    fs::current_path(cwd);
  }
  ~Stage() { fs::current_path(was); }
  Ran run(std::vector<std::string> args, const std::string& input = "") {
    // A temporary file plays the part of standard input. The rewind is needed to read back what
    // was just written, and an empty `input` gives end of file at once.
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    Ran r = testing::captured_files([&](std::FILE* out, std::FILE* err) {
      // Install is called directly because `run_to` ties it to the real stdin; other words take
      // the ordinary dispatch.
      return args.size() && args[0] == "install" ? run_install(std::span(args).subspan(1), in, out, err)
                                                 : run_to(args, out, err);
    });
    std::fclose(in);
    return r;
  }
};

// Covers both refusal layers: the usage line for a missing or unknown subcommand, and install's
// own messages for bad arguments. The 20-digit interval is made of valid digits but exceeds 64
// bits.
TEST(PrWatchVerb, refusals_touch_nothing) {
  Stage s;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "usage: jiv-agents pr-watch <status|install|refresh> [--json|-J] [-N]\n"},
      {{"start"}, "usage: jiv-agents pr-watch <status|install|refresh> [--json|-J] [-N]\n"},
      {{"install", "--interval="}, "jiv-agents pr-watch install: --interval wants an integer, got \n"},
      {{"install", "--interval", "+"}, "jiv-agents pr-watch install: --interval wants an integer, got +\n"},
      {{"install", "--interval", "12a"}, "jiv-agents pr-watch install: --interval wants an integer, got 12a\n"},
      {{"install", "--interval", "12345678901234567890"},
       "jiv-agents pr-watch install: --interval wants an integer, got 12345678901234567890\n"},
      {{"install", "--model"}, "jiv-agents pr-watch install: --model needs a value\n"},
      {{"install", "--interval"}, "jiv-agents pr-watch install: --interval needs a value\n"},
      {{"install", "--json"}, "jiv-agents pr-watch install: unknown argument --json\n"},
  };
  for (const auto& c : cases) {
    Ran r = s.run(c.args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Checked once after all cases, since a single refusal that got as far as installing would leave
  // the agents directory behind.
  EXPECT_FALSE(fs::exists(s.agents));
  EXPECT_FALSE(fs::exists(tree() / "fake/calls.jsonl"));
}

// Walks one stage through the four outcomes in turn: activated, already-running, load-failed and
// write-failed.
TEST(PrWatchVerb, the_ensure_flow_writes_and_loads_unless_the_watcher_is_loaded) {
  Stage s;
  write_file(s.agents / "legacy.jiv.postmerge.plist", "");
  // The interval -5 does not reach the plist, which gets 600 instead. `--dry-run` has no effect
  // next to `--ensure`.
  Ran first = s.run({"install", "--ensure", "--dry-run", "--interval=-5", "--model", "opus"});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out, "activated\n");
  EXPECT_NE(read_file(s.plist).find("<integer>600</integer>"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.agents / "legacy.jiv.postmerge.plist"));
  EXPECT_TRUE(fs::is_directory(tree() / "home/.jiv/state/logs"));
  EXPECT_TRUE(fs::exists(tree() / "fake/launchctl/loaded/local.jiv.pr-watcher")) << "launchctl load ran";
  Ran again = s.run({"install", "--ensure"});
  EXPECT_EQ(again.out, "already-running\n");
  // Removing the fake's marker makes the watcher look unloaded again, so the next run gets past
  // the "already-running" branch.
  fs::remove(tree() / "fake/launchctl/loaded/local.jiv.pr-watcher");
  // With `--interval 0` the value from the repo's config is used, hence the 90 expected below.
  write_file(s.cwd / ".jiv/config.toml", "[pr_watch]\ninterval_seconds = 90\n");
  testing::EnvScope fail("FAKE_LAUNCHCTL_LOAD_EXITS", "5");
  Ran failed = s.run({"install", "--ensure", "--interval", "0", "--jiv-binary=/opt/x"});
  // The outcome word tells of the failure while the exit code stays 0, and the new plist has
  // already replaced the old one.
  EXPECT_EQ(failed.out, "load-failed\n");
  EXPECT_EQ(failed.code, 0);
  EXPECT_NE(read_file(s.plist).find("<integer>90</integer>"), std::string::npos);
  EXPECT_NE(read_file(s.plist).find("<string>/opt/x</string>"), std::string::npos);
  // A regular file where the agents directory should be stops the flow before any load is tried.
  write_file(tree() / "LA-file", "");
  testing::EnvScope blocked("JIV_TEST_PR_WATCH_LAUNCH_AGENTS_DIR", (tree() / "LA-file").string());
  EXPECT_EQ(s.run({"install", "--ensure"}).out, "write-failed\n");
}

TEST(PrWatchVerb, a_program_named_after_a_flag_is_the_program_and_not_a_dry_run) {
  Stage s;
  // The "y" answers the interactive install's question, and `--no-activate` must still be read as
  // a flag after the consumed value.
  Ran r = s.run({"install", "--jiv-binary", "--dry-run", "--no-activate"}, "y\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(read_file(s.plist).find("<string>--dry-run</string>"), std::string::npos);
  Ran dry = s.run({"install", "-N", "--model=x"});
  EXPECT_EQ(dry.code, 0);
  EXPECT_NE(dry.out.find("[dry-run] Nothing written.\n"), std::string::npos);
}

// The refresh text is passed through untouched, so even its usage message with code 2 is expected
// on `out`.
TEST(PrWatchVerb, refresh_text_is_printed_as_returned) {
  Stage s;
  Ran off = s.run({"refresh"});
  EXPECT_EQ(off.code, 0);
  EXPECT_EQ(off.out, "pr-watch: disabled; nothing to refresh.\n");
  Ran usage = s.run({"refresh", "--json"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out, "usage: jiv-agents pr-watch refresh [--force-bounce] [--caller <name>] [--jiv-binary <path>]\n");
  Ran status = s.run({"status", "-J"});
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(status.out.starts_with("{\"enabled\": false, \"verdict\": \"disabled\"")) << status.out;
}

}  // namespace
}  // namespace jiv::pr_watch
