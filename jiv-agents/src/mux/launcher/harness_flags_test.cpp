/*
 * Exercises help parsing, the cache file, the real program runs and the hand-over to the composer.
 * Parsing is tested on strings alone. The run tests put a fake harness on a PATH inside the test
 * tree, steer it through environment variables and count its calls in a log, which shows whether
 * the cache or the program answered. The composer test starts no program: it records the spawned
 * names and delivers the results by hand.
 */
#include "mux/launcher/harness_flags.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::client::harness_flags {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Each case pairs a help text with the exact rows expected, in order. Placeholders and a comma
// after the name stay in the flag text.
TEST(HarnessFlags, ParseHelp) {
  struct Case {
    const char* name;
    std::string help;
    FlagRows want;
  };
  const Case cases[] = {
      {"same-line description, a placeholder with the next line, a plain line",
       "--alpha  first flag\n--beta <file>\nreads the file\njust text\n",
       {{"--alpha", "first flag"}, {"--beta <file>", "reads the file"}}},
      {"listed twice: the first", "--x  one\n--x  two\n", {{"--x", "one"}}},
      {"a reserved name", "--model <name>  pick a model\n--ok  fine\n", {{"--ok", "fine"}}},
      {"no description before the next flag", "--a\n--b  bee\n", {{"--a", ""}, {"--b", "bee"}}},
      {"a pending flag survives empty lines; CRLF", "  --a <n>\r\n\r\n   the count\r\n", {{"--a <n>", "the count"}}},
      {"a short option names the line", "-v, --verbose  say more\n-1  one\n", {}},
      {"commas after the name", "--long,  with comma\n", {{"--long,", "with comma"}}},
      {"pending at the end", "x\n--tail", {{"--tail", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_help(c.help), c.want) << c.name;
  std::string many;
  // Every flag has its description on the same line, so none is left waiting and the limit gives
  // exactly 64 rows.
  for (int i = 0; i < 200; ++i) many += "--opt" + std::to_string(i) + "  flag " + std::to_string(i) + "\n";
  EXPECT_EQ(parse_help(many).size(), 64u);
  std::string pending;
  // Without descriptions each flag is stored only when the next one arrives. After 65 lines there
  // are 64 rows and one flag waiting, and the flush at the end may add it.
  for (int i = 0; i < 200; ++i) pending += "--p" + std::to_string(i) + "\n";
  const auto rows = parse_help(pending);
  EXPECT_GE(rows.size(), 64u);
  EXPECT_LE(rows.size(), 65u);
}

// Walks one cache path through its states: absent, partly valid, wrong shape, no JSON and empty.
TEST(HarnessFlags, CacheFileAndItsRows) {
  t::EnvScope env({{"JIV_AGENTS_HOME", (t::tree() / "agents").string()}});
  const fs::path p = cache_path("claude", "1.2.3\n");
  EXPECT_EQ(p.parent_path(), t::tree() / "agents" / "cache" / "harness-flags");
  // Only the length is compared: the name, a dash, sixteen hex digits and the extension. The
  // digest itself is not pinned.
  EXPECT_EQ(p.filename().string().size(), std::string("claude-0123456789abcdef.json").size());
  EXPECT_EQ(p.filename().string().rfind("claude-", 0), 0u);
  // A changed version must give another file, and the same version the same file again.
  EXPECT_NE(cache_path("claude", "1.2.4\n"), p);
  EXPECT_EQ(cache_path("claude", "1.2.3\n"), p);
  EXPECT_FALSE(read_cache(p));
  // An entry needs two leading strings. The one-element, numeric and bare-string entries are
  // skipped, and the extra third element is ignored.
  t::write_file(p, R"({"rows":[["--a","one"],["--b"],[1,"x"],"no",["--c","three","extra"]]})");
  EXPECT_EQ(read_cache(p), (FlagRows{{"--a", "one"}, {"--c", "three"}}));
  t::write_file(p, R"({"rows":{}})");
  EXPECT_FALSE(read_cache(p));
  t::write_file(p, "not json");
  EXPECT_FALSE(read_cache(p));
  t::write_file(p, R"({"rows":[]})");
  // An empty list reads as a present but empty result, unlike the failures above.
  EXPECT_EQ(read_cache(p), FlagRows{});
  // With JIV_AGENTS_HOME unset, the directory must fall back to the one below HOME.
  t::EnvScope home({{"JIV_AGENTS_HOME", std::nullopt}, {"HOME", (t::tree() / "h").string()}});
  EXPECT_EQ(cache_path("x", "v").parent_path(), t::tree() / "h" / ".jiv" / "cache" / "harness-flags");
}

// The agy stand-in on a search path of its own: its help parsed, cached by its
// version, read from the cache the second time; never found through a relative entry.
struct FakeHarness {
  // Declared before the environment scope, whose variables point at these same two directories
  // while the object lives.
  fs::path bin = t::tree() / "bin", log = t::tree() / "fake";
  t::EnvScope env;
  FakeHarness()
      : env({{"PATH", (t::tree() / "bin").string()},
             {"JIV_AGENTS_HOME", (t::tree() / "agents").string()},
             {"JIV_FAKE_DIR", (t::tree() / "fake").string()}}) {
    fs::create_directories(bin);
    fs::create_directories(log);
    fs::create_symlink(t::fake_bin("agy"), bin / "agy");
  }
  // Counts "--help" in the fake's call log; a missing log means no calls yet.
  size_t help_runs() const {
    const fs::path calls = log / "calls.jsonl";
    if (!fs::exists(calls)) return 0;
    const std::string text = t::read_file(calls);
    size_t n = 0;
    for (size_t at = text.find("\"--help\""); at != std::string::npos; at = text.find("\"--help\"", at + 1)) ++n;
    return n;
  }
};

// Each version output has its own cache file. The second capture leaves the count at 1, and
// version 2.0.0 misses the cache and raises it to 2.
TEST(HarnessFlags, CaptureParsesCachesAndReadsBack) {
  FakeHarness f;
  const FlagRows want{{"--sandbox", "run tools in the sandbox"},
                      {"--include-dir <dir>", "add a directory to the workspace"},
                      {"--yolo", "accept every tool call"}};
  EXPECT_EQ(capture("agy"), want);
  EXPECT_EQ(f.help_runs(), 1u);
  // The key must match the fake's version output exactly, final newline included.
  EXPECT_EQ(read_cache(cache_path("agy", "agy 1.0.0\n")), want);
  EXPECT_EQ(capture("agy"), want);
  EXPECT_EQ(f.help_runs(), 1u);  // the cache answered
  t::EnvScope newer("FAKE_AGY_VERSION", "2.0.0");
  EXPECT_EQ(capture("agy"), want);
  EXPECT_EQ(f.help_runs(), 2u);
  // A help with no flag gives no rows and writes nothing.
  t::EnvScope other({{"FAKE_AGY_VERSION", "3.0.0"}, {"FAKE_AGY_HELP", "usage: agy\n"}});
  EXPECT_EQ(capture("agy"), FlagRows{});
  EXPECT_FALSE(fs::exists(cache_path("agy", "agy 3.0.0\n")));
}

// Covers three ways to get nothing: no such program, a program that fails, and one reachable only
// through a relative entry.
TEST(HarnessFlags, AMissingFailingOrHiddenHarnessOffersNothing) {
  FakeHarness f;
  EXPECT_FALSE(capture("nowhere"));
  {
    t::EnvScope crash("FAKE_AGY_CRASH", "1");
    EXPECT_FALSE(capture("agy"));
  }
  {
    // Found only through a relative entry of the search path: never run.
    fs::create_directories(t::tree() / "here");
    // The separate name agy2 exists only under "here", so a match could come from nowhere but the
    // relative entry.
    fs::create_symlink(t::fake_bin("agy"), t::tree() / "here" / "agy2");
    t::EnvScope path("PATH", "here:" + f.bin.string());
    std::error_code ec;
    // The working directory belongs to the whole process, so it is saved here and restored below
    // for the other tests.
    const fs::path was = fs::current_path();
    fs::current_path(t::tree(), ec);
    ASSERT_FALSE(ec);
    EXPECT_FALSE(harness_program("agy2"));
    // The absolute entry on the same PATH still works, so only the relative one was left out.
    EXPECT_TRUE(harness_program("agy"));
    fs::current_path(was);
  }
}

// A harness that hangs is given up at the deadline; run here with a short one through the same runner.
TEST(HarnessFlags, ASlowHarnessIsGivenUp) {
  FakeHarness f;
  // The requested delay is 60 seconds against the 5 of kRunSecs, so the run must end by its
  // deadline, and this test takes about that long.
  t::EnvScope slow("FAKE_AGY_DELAY_MS", "60000");
  EXPECT_FALSE(run_capture((f.bin / "agy").string(), {"--version"}));
}

// Follows flags_capturing and captured_for through a late result, a failed one and a return to the
// first harness.
TEST(HarnessFlags, KickAndLand) {
  agent_launcher::LauncherApp app;
  std::vector<std::string> spawned;
  auto spawn = [&](std::string h) { spawned.push_back(std::move(h)); };
  kick(app, spawn);
  EXPECT_TRUE(spawned.empty());  // no composer open
  app.open.emplace();
  app.open->draft.harnesses = {"claude", "codex"};
  kick(app, spawn);
  kick(app, spawn);  // one capture at a time
  EXPECT_EQ(spawned, std::vector<std::string>{"claude"});
  // The harness changed before the result came: dropped, and the next kick captures the new one.
  app.open->draft.harness = 1;
  // The late result clears the running mark but must leave the rows empty, since codex is chosen
  // now.
  land(app, "claude", FlagRows{{"--a", "x"}});
  EXPECT_FALSE(app.open->flags_capturing);
  EXPECT_TRUE(app.open->captured_flags.empty());
  kick(app, spawn);
  EXPECT_EQ(spawned.back(), "codex");
  land(app, "codex", std::nullopt);  // failed: nothing offered, and not tried again while chosen
  EXPECT_EQ(app.open->captured_for, "codex");
  kick(app, spawn);
  EXPECT_EQ(spawned.size(), 2u);
  // Only the latest capture is remembered, so going back to claude spawns it again.
  app.open->draft.harness = 0;
  kick(app, spawn);
  land(app, "claude", FlagRows{{"--a", "x"}});
  EXPECT_EQ(app.open->captured_flags, (FlagRows{{"--a", "x"}}));
  EXPECT_EQ(app.open->captured_for, "claude");
}

}  // namespace
}  // namespace jiv::client::harness_flags
