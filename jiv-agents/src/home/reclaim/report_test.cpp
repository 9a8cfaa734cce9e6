/*
 * Checks the `reclaim` verb from the outside, then its summary and text functions directly. The
 * verb tests build a `Verb`, plant leftovers below its directories, run the binary in a fresh
 * process and compare exit code, output streams and the files left behind. The environment points
 * the home, state and temp roots into the test's own tree, so planting must happen before `run`.
 * The last test feeds hand-made lanes to the report functions and needs no process.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/reclaim/reclaim.h"

namespace jiv::reclaim {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A run of the verb in a fresh process over a home inside the test's tree.
struct Verb {
  fs::path home = t::tree() / "home";
  fs::path state = t::tree() / "state";
  fs::path tmp = t::tree() / "tmp";
  // Declared after the three paths because members are initialised in declaration order and these
  // values read them. The tree's `bin` leads PATH, so a script a test puts there is found before
  // an installed program.
  std::map<std::string, std::optional<std::string>> env{
      {"HOME", home.string()},
      {"JIV_AGENTS_HOME", (state / "agents").string()},
      {"JIV_RECLAIM_TEMP_ROOT", tmp.string()},
      {"JIV_RECLAIM_STATE_ROOT", state.string()},
      {"CODEX_HOME", (t::tree() / "codex").string()},
      {"CLAUDE_CONFIG_DIR", (t::tree() / "claude").string()},
      {"JIV_GLOBAL_SETTINGS_PATH", (t::tree() / "cfg/settings.json").string()},
      {"PATH", (t::tree() / "bin").string() + ":/usr/bin:/bin"},
  };
  Verb() {
    for (const auto& d : {home, state, tmp, t::tree() / "bin"}) fs::create_directories(d);
  }
  // Puts the binary and the verb in front of the given arguments. The working directory is the
  // tree because the verb looks at the directory it is started in, both for its lanes and for
  // `cargo-build-dirs`.
  t::ProcResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), {t::bin("jiv-agents").string(), "reclaim"});
    t::RunOptions o;
    o.env = env;
    o.cwd = t::tree();
    return t::run(args, o);
  }
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Kept in running order. The tests rely on positions: index 1 is `leaked_test_homes`, and the last
// entry is the one the receipt leaves out.
const char* const kLanes[] = {"plugin_cache_build_copies", "leaked_test_homes", "stale_test_scratch",
                              "untracked_worktree_targets", "codex_cache_quarantines", "cargo_build_dirs",
                              "claude_config_tmp", "stale_spaces", "backups_retention", "state_layout",
                              "state_root_drift", "uv_cache_prune"};

TEST(ReclaimVerb, DryRunPrintsEveryLaneAndWritesNoReceipt) {
  Verb v;
  fs::create_directories(v.tmp / ".tmpLeak/.jiv");
  // The directory is aged by 9000 seconds, two and a half hours, only after `.jiv` is created
  // inside it, since adding an entry would set its modification time back to now.
  struct timespec old[2] = {{::time(nullptr) - 9000, 0}, {::time(nullptr) - 9000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (v.tmp / ".tmpLeak").c_str(), old, 0), 0);
  auto r = v.run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("jiv doctor reclaim: dry run (--apply to remove)\n")) << r.out;
  // The name is matched together with its colon and must occur exactly once, which catches both a
  // missing lane and one printed twice.
  for (const char* name : kLanes) EXPECT_EQ(count(r.out, std::string(name) + ": "), 1u) << name << "\n" << r.out;
  EXPECT_NE(r.out.find("       -  plugin_cache_build_copies: nothing\n"), std::string::npos) << r.out;
  // The leaked home holds no file, so its size is 0.0, yet it has a path and must not be shown as
  // "nothing".
  EXPECT_NE(r.out.find("   0.0 GB  leaked_test_homes: 1 path(s)\n"), std::string::npos) << r.out;
  // The opposite case: no paths, but a note, which is enough for the full line.
  EXPECT_NE(r.out.find("   0.0 GB  state_layout: 0 path(s) - "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("receipt:"), std::string::npos);
  EXPECT_EQ(r.out.find("          " + (v.tmp / ".tmpLeak").string()), std::string::npos) << "paths only when verbose";
  EXPECT_FALSE(fs::exists(v.state / "reclaim/last-run.json"));
  EXPECT_TRUE(fs::exists(v.tmp / ".tmpLeak"));
}

TEST(ReclaimVerb, ApplyVerboseRemovesAndWritesTheReceipt) {
  Verb v;
  fs::create_directories(v.tmp / ".tmpLeak/.jiv");
  // Ten bytes of content, the figure the receipt must show below for this lane and for the total.
  t::write_file(v.tmp / ".tmpLeak/.jiv/data", "0123456789");
  struct timespec old[2] = {{::time(nullptr) - 9000, 0}, {::time(nullptr) - 9000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (v.tmp / ".tmpLeak").c_str(), old, 0), 0);
  fs::path cache = t::tree() / "uvcache";
  t::write_file(cache / "w", "abc");
  t::write_file(t::tree() / "bin/uv",
                "#!/bin/sh\n[ \"$2\" = dir ] && echo '" + cache.string() + "'\nexit 0\n");
  fs::permissions(t::tree() / "bin/uv", fs::perms::owner_all);

  auto r = v.run({"--apply", "-v"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("jiv doctor reclaim: removing\n")) << r.out;
  EXPECT_NE(r.out.find("leaked_test_homes: 1 path(s)\n          " + (v.tmp / ".tmpLeak").string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("uv_cache_prune: 1 path(s) - pruned\n          " + cache.string() + "\n"), std::string::npos)
      << r.out;
  const fs::path receipt = v.state / "reclaim/last-run.json";
  EXPECT_TRUE(r.out.ends_with("receipt: " + receipt.string() + "\n")) << r.out;
  EXPECT_FALSE(fs::exists(v.tmp / ".tmpLeak"));

  const std::string text = t::read_file(receipt);
  ASSERT_TRUE(text.ends_with("}\n")) << text;
  auto doc = json_text::parse(text);
  ASSERT_TRUE(doc && doc->is_object()) << text;
  std::vector<std::string> keys;
  // Keys are gathered in iteration order and compared as a list, so the order of the receipt's
  // members is checked as well as their names.
  for (const auto& [k, _] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"applied_at", "lanes", "total_bytes"}));
  std::vector<std::string> lanes;
  for (const auto& [k, lane] : (*doc)["lanes"].items()) {
    lanes.push_back(k);
    std::vector<std::string> members;
    for (const auto& [m, _] : lane.items()) members.push_back(m);
    EXPECT_EQ(members, (std::vector<std::string>{"paths", "bytes", "note"})) << k;
  }
  // The end is moved back by one to drop `uv_cache_prune`, which the report shows but the receipt
  // omits.
  EXPECT_EQ(lanes, std::vector<std::string>(std::begin(kLanes), std::end(kLanes) - 1));
  EXPECT_EQ((*doc)["lanes"]["leaked_test_homes"]["bytes"], 10);
  EXPECT_EQ((*doc)["total_bytes"], 10) << "the uv cache's bytes stay out of the receipt";
  EXPECT_NE(text.find("\n  \"applied_at\": \""), std::string::npos) << text;
  // Twenty characters is the length of a form such as 1971-01-01T00:00:00Z, so the check holds
  // whatever the current time is.
  EXPECT_EQ((*doc)["applied_at"].get<std::string>().size(), 20u);
}

TEST(ReclaimVerb, UnknownArgumentsRunNothing) {
  Verb v;
  // An old scratch directory acts as bait: it must still be there after the rejected runs, one of
  // which names `--apply` before the bad word.
  fs::create_directories(v.tmp / "jiv-old");
  struct timespec old[2] = {{::time(nullptr) - 100000, 0}, {::time(nullptr) - 100000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (v.tmp / "jiv-old").c_str(), old, 0), 0);
  struct Case {
    std::vector<std::string> args;
    std::string bad;
  } cases[] = {{{"--verbose", "--dry-run"}, "--dry-run"}, {{"--apply", "-x"}, "-x"}, {{"apply"}, "apply"}};
  for (const auto& c : cases) {
    auto r = v.run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.bad;
    EXPECT_EQ(r.err, "jiv doctor reclaim: unknown argument: " + c.bad + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::exists(v.tmp / "jiv-old"));
  // Not even the receipt's directory may appear, which shows that parsing ended the run before the
  // receipt step.
  EXPECT_FALSE(fs::exists(v.state / "reclaim"));
}

TEST(ReclaimVerb, ReceiptThatCannotBeWritten) {
  Verb v;
  // A plain file in place of the receipt's directory makes the write fail whatever the user's
  // permissions, which a read-only directory would not do for root.
  t::write_file(v.state / "reclaim", "a file where the directory should be");
  auto r = v.run({"--apply"});
  // The lanes have already run by then, so the failed write is reported on the error stream while
  // the exit code stays 0.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.err.starts_with("jiv doctor reclaim: receipt write failed: ")) << r.err;
  EXPECT_TRUE(r.out.ends_with("receipt: " + (v.state / "reclaim/last-run.json").string() + "\n")) << r.out;
}

TEST(ReclaimVerb, TheCargoBuildDirectorySubCommands) {
  Verb v;
  auto usage = v.run({"remove-for"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "jiv doctor reclaim remove-for: usage: remove-for <tree> [--json]\n");
  // `-v` means nothing to this sub-command and is passed over; `-J` is still found behind it.
  auto json = v.run({"remove-for", (t::tree() / "no-tree").string(), "-v", "-J"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "{\"removed\": 0}\n");
  auto text = v.run({"remove-for", (t::tree() / "no-tree").string()});
  EXPECT_EQ(text.out, "removed 0 build dir(s)\n");
  auto sweep = v.run({"cargo-build-dirs", "-v"});
  EXPECT_EQ(sweep.exit_code, 0) << sweep.err;
  EXPECT_NE(sweep.out.find("cargo-build-dirs mode=dry-run bases=1 rows=0 "), std::string::npos) << sweep.out;
  EXPECT_TRUE(sweep.out.ends_with("idle-trees mode=dry-run candidates=0 occupied=0 reclaimed=0 reclaimed_bytes=0 "
                                  "candidate_bytes=0 unread=-\n"))
      << "the sweep, then the idle worktrees: " << sweep.out;
}

TEST(ReclaimReport, SummaryAndBlocks) {
  std::vector<Lane> lanes;
  for (const char* name : kLanes) lanes.push_back(Lane{name, {}, {}, 0});
  lanes[1].bytes = 500;
  lanes[1].paths = {"/t/a"};
  // Exactly 1073741824 bytes, so the report line below must read 1.0 GB.
  lanes[11].bytes = 1u << 30;
  lanes[11].paths = {"/uv"};
  lanes[11].note = "pruned";
  auto s = summarize(lanes, true);
  EXPECT_EQ(s.top_lane, "uv_cache_prune");
  EXPECT_EQ(s.top_lane_bytes, 1u << 30);
  EXPECT_EQ(s.total_bytes, (1u << 30) + 500);
  EXPECT_EQ(s.lane_count, 12u);
  EXPECT_EQ(s.exit_code, 0u);
  // 365 days after the epoch is the first of January 1971, because 1970 was not a leap year.
  auto doc = json_text::parse(receipt_text(lanes, 86400 * 365));
  ASSERT_TRUE(doc);
  // The lane at index 11 is beyond the receipt's limit, so only the 500 bytes of index 1 count
  // here, unlike in the summary above.
  EXPECT_EQ((*doc)["total_bytes"], 500);
  EXPECT_EQ((*doc)["applied_at"], "1971-01-01T00:00:00Z");

  std::string text = render_report(lanes, {.apply = false, .verbose = true}, "/r");
  EXPECT_NE(text.find("   1.0 GB  uv_cache_prune: 1 path(s) - pruned\n          /uv\n"), std::string::npos) << text;
  EXPECT_NE(text.find("       -  stale_test_scratch: nothing\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("receipt:"), std::string::npos);

  // A tie goes to the later lane; a run that freed nothing names no top lane.
  lanes[11].bytes = 500;
  // Index 1 and index 11 now both hold 500 bytes.
  EXPECT_EQ(summarize(lanes, false).top_lane, "uv_cache_prune");
  lanes[11].bytes = 0;
  EXPECT_EQ(summarize(lanes, false).top_lane, "leaked_test_homes");
  lanes[1].bytes = 0;
  EXPECT_EQ(summarize(lanes, false).top_lane, std::nullopt);
  EXPECT_EQ(summarize(lanes, false).top_lane_bytes, 0u);
  EXPECT_EQ(summarize({}, false).top_lane, std::nullopt);

}

}  // namespace
}  // namespace jiv::reclaim
