/*
 * Exercises run_catchup against a fake GitHub and shell, using checkout directories with marker
 * files on disk. A test writes a config with checkout, adjusts a World, and passes the Deps built
 * from it to the code under test. It then compares the returned CatchupOut with the commands
 * recorded and the markers left behind. The during_shell hook lets a test change the checkout, or
 * hold a sync still, while the command is in progress.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <latch>
#include <thread>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {
namespace catchup_tests {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::tree;
using testing::write_file;

// Forty hex digits, the length of a full commit id. Repeating one letter makes the shortened id in
// a message easy to predict: kA appears there as twelve a's.
const std::string kA(40, 'a'), kB(40, 'b'), kC(40, 'c');
const Deps::Clock::time_point kNow = *time_text::parse_rfc3339("2027-03-10T12:00:00Z");

// The [post_merge] header is added here, so post_merge holds only key lines, each ending in a
// newline so that more can be appended. Different names give different roots, which keeps the
// markers and claims of one scenario away from another.
fs::path checkout(const std::string& name, const std::string& post_merge) {
  fs::path p = tree() / name;
  fs::create_directories(p);
  write_file(p / ".jiv" / "config.toml", "[post_merge]\n" + post_merge);
  return p;
}

// GitHub with merges A (newest, 1 h ago), B and C (older), and the pull
// request views the sync asks for; a shell that records what it runs.
struct World {
  // Order matters: deps() derives each merge time from the position in this list, so the newest
  // merge must come first.
  std::vector<std::pair<std::uint64_t, std::string>> merges{{3, kA}, {2, kB}, {1, kC}};
  // When set, this replaces the answer to every "api" call, while the view of a single pull
  // request still comes from merges.
  std::optional<Result<std::string, GhErr>> list_override;
  json files = json::array({json{{"path", "src/x.cc"}}});
  ShellOutcome shell_out{"built\n", "", 0, false};
  // Called after the command is recorded and before its outcome is returned, so whatever it does
  // happens while the sync still believes the command is running.
  std::function<void()> during_shell;
  int gh_calls = 0;
  std::vector<std::string> commands;

  // Several of the lambdas capture this, so the World must outlive every Deps made from it.
  // Calling deps() again gives new functions over the same counters and records, which therefore
  // add up across runs.
  Deps deps() {
    Deps d;
    d.gh = [this](const std::vector<std::string>& args, const fs::path&) -> Result<std::string, GhErr> {
      ++gh_calls;
      if (args.at(0) == "api") {
        if (list_override) return *list_override;
        json pulls = json::array();
        // Ages go 1, 3, 5 hours. With the clock at 12:00, A merged at 11:00, B at 09:00 and C at
        // 07:00.
        int age = 1;
        for (auto& [n, sha] : merges) {
          pulls.push_back(json{{"number", n},
                               {"merge_commit_sha", sha},
                               {"merged_at", time_text::rfc3339_seconds(kNow - std::chrono::hours(age))}});
          age += 2;
        }
        return pulls.dump();
      }
      // Any call other than "api" is taken as a pull request view with the number as its third
      // argument. Text that does not start with a number makes stoull throw, so an unexpected call
      // cannot pass unnoticed.
      std::uint64_t n = std::stoull(args.at(2));
      for (auto& [num, sha] : merges)
        if (num == n)
          return json{{"state", "MERGED"}, {"mergeCommit", {{"oid", sha}}}, {"files", files}}.dump();
      return tl::unexpected(GhErr{GhErr::Kind::failed, "exit 1: no such pull request"});
    };
    d.origin = [](const fs::path&) { return std::optional<std::string>("owner/repo"); };
    // Zero counts keep the canonical checkout from adding staleness of its own, leaving merge ages
    // and markers to decide.
    d.canonical_answer = [](const json&) { return json{{"behind", 0}, {"ahead", 0}, {"notes", json::array()}}; };
    d.shell = [this](const std::string& c, const fs::path&) {
      commands.push_back(c);
      if (during_shell) during_shell();
      return shell_out;
    };
    d.pull = [](const fs::path&) { return Result<std::string, std::string>(std::string()); };
    // A fixed time keeps the ages, and so the stale flag, independent of when the tests run.
    d.clock = [] { return kNow; };
    return d;
  }
};

// fs::exists follows links, so a dangling link counts as no marker. The test with the unwritable
// marker depends on this.
bool marked(const fs::path& root, const std::string& sha) { return fs::exists(synced_marker(root, sha)); }

TEST(Catchup, without_auto_run_nothing_is_asked_even_with_merges_lacking_markers) {
  fs::path root = checkout("off", "sync_command = \"make\"\n");
  World w;
  CatchupOut o = run_catchup(w.deps(), root);
  EXPECT_EQ(o.outcome, "disabled");
  // Zero calls shows that the auto_run setting is checked before GitHub is asked for anything.
  EXPECT_EQ(w.gh_calls, 0);
  EXPECT_TRUE(o.stderr_lines.empty());
  EXPECT_FALSE(o.pr_number);
}

TEST(Catchup, a_sync_that_ran_its_command_stamps_the_older_merges_of_the_window) {
  // sync_stale_hours is far above every age: young merges are caught up too.
  fs::path root = checkout("abc", "auto_run = true\nsync_command = \"make\"\nsync_stale_hours = 100\n");
  World w;
  CatchupOut o = run_catchup(w.deps(), root);
  EXPECT_EQ(o.outcome, "synced");
  EXPECT_EQ(o.pr_number, 3u);
  // The target A is not part of the count: three merges less the one synced leaves B and C.
  EXPECT_EQ(o.swept, 2u);
  EXPECT_EQ(o.exit, 0);
  EXPECT_FALSE(o.stale);
  EXPECT_TRUE(o.stdout_lines.empty());
  EXPECT_EQ(w.commands, std::vector<std::string>{"make"});
  ASSERT_GE(o.stderr_lines.size(), 2u);
  EXPECT_EQ(o.stderr_lines.front(), "post-merge sync: running in " + root.string() + " for aaaaaaaaaaaa");
  EXPECT_EQ(o.stderr_lines.back(), "post-merge sync catch-up: synced PR #3, stamped 2 older merge(s)");
  for (auto* s : {&kA, &kB, &kC}) EXPECT_TRUE(marked(root, *s));

  // With no older merge to stamp, the closing line drops its "stamped" clause instead of reporting
  // zero.
  World only_a;
  only_a.merges = {{7, kA}};
  fs::path one = checkout("only-a", "auto_run = true\nsync_command = \"make\"\n");
  CatchupOut single = run_catchup(only_a.deps(), one);
  EXPECT_EQ(single.swept, 0u);
  EXPECT_EQ(single.stderr_lines.back(), "post-merge sync catch-up: synced PR #7");
}

TEST(Catchup, a_merge_stamped_by_another_process_while_the_command_runs_is_not_counted) {
  fs::path root = checkout("race", "auto_run = true\nsync_command = \"make\"\n");
  World w;
  // B gets its marker after the catch-up has chosen A but before it stamps the older merges. Only
  // C is left to stamp, so the count is 1 and not 2.
  w.during_shell = [&] {
    std::vector<std::string> lines;
    stamp_synced_marker(root, kB, lines);
  };
  CatchupOut o = run_catchup(w.deps(), root);
  EXPECT_EQ(o.swept, 1u);
  EXPECT_EQ(o.stderr_lines.back(), "post-merge sync catch-up: synced PR #3, stamped 1 older merge(s)");
  EXPECT_TRUE(marked(root, kC));
}

TEST(Catchup, a_marker_that_cannot_be_stamped_is_reported_and_still_counted) {
  fs::path root = checkout("unwritable", "auto_run = true\nsync_command = \"make\"\n");
  World w;
  // A dangling link where B's marker goes: B still reads as markerless, and no
  // marker can be made through it.
  w.during_shell = [&] {
    // The marker directory has to be made first, because create_symlink does not create missing
    // parents.
    fs::create_directories(root / ".jiv" / "post-merge-synced");
    fs::create_symlink(tree() / "missing-dir" / "x", synced_marker(root, kB));
  };
  CatchupOut o = run_catchup(w.deps(), root);
  EXPECT_EQ(o.outcome, "synced");
  // The count includes B although its stamp failed. The failure shows only in the extra stderr
  // line and in the missing marker.
  EXPECT_EQ(o.swept, 2u);
  EXPECT_EQ(o.stderr_lines.back(), "post-merge sync catch-up: synced PR #3, stamped 2 older merge(s)");
  std::size_t failures = 0;
  // The text inside the parentheses is left unchecked, so only the fixed start and end of the line
  // are matched.
  for (auto& l : o.stderr_lines)
    if (l.starts_with("post-merge sync: marker write failed (") && l.ends_with("); will re-run next sweep")) ++failures;
  EXPECT_EQ(failures, 1u);
  EXPECT_FALSE(marked(root, kB));
  EXPECT_TRUE(marked(root, kC));
}

TEST(Catchup, outcomes_that_leave_the_older_merges_alone) {
  struct Case {
    std::string name, cfg;
    std::function<void(World&, const fs::path&)> setup;
    std::string outcome, detail;
    std::int32_t exit;
    std::size_t runs;
    bool target_marked;
  } cases[] = {
      {"marked", "sync_paths = [\"docs/*\"]\n", [](World&, const fs::path&) {}, "marked",
       "no buildable change; older merges still pending", 0, 0, true},
      {"failed", "", [](World& w, const fs::path&) { w.shell_out = ShellOutcome{"", "boom\n", 2, false}; }, "failed",
       "exit 2", 2, 1, false},
      {"skipped", "",
       [](World&, const fs::path& root) {
         claims::AcquireOpts o;
         o.ttl_ms = 60'000;
         o.root = root;
         // A failed ASSERT leaves only this lambda; the loop body would still go on to its own
         // checks.
         ASSERT_TRUE(claims::acquire("post-merge-sync", "sync-canonical:1:1:1", o).acquired());
       },
       "skipped", "sync declined (claim held or out of scope)", 0, 0, false},
  };
  for (auto& c : cases) {
    fs::path root = checkout(c.name, "auto_run = true\nsync_command = \"make\"\n" + c.cfg);
    World w;
    c.setup(w, root);
    CatchupOut o = run_catchup(w.deps(), root);
    EXPECT_EQ(o.outcome, c.outcome) << c.name;
    EXPECT_EQ(o.detail, c.detail) << c.name;
    EXPECT_EQ(o.exit, c.exit) << c.name;
    EXPECT_EQ(o.pr_number, 3u) << c.name;
    EXPECT_EQ(o.swept, 0u) << c.name;
    EXPECT_EQ(w.commands.size(), c.runs) << c.name;
    EXPECT_EQ(marked(root, kA), c.target_marked) << c.name;
    EXPECT_FALSE(marked(root, kB)) << c.name;
    EXPECT_FALSE(marked(root, kC)) << c.name;
    EXPECT_TRUE(o.stdout_lines.empty()) << c.name;
    EXPECT_FALSE(o.stale) << c.name << ": every merge is younger than 24 h and the counts are 0";
    if (c.name == "failed") {
      EXPECT_EQ(o.stderr_lines.back(),
                "post-merge sync catch-up: sync of PR #3 failed (exit 2); markers withheld, will retry");
    }
  }
}

TEST(Catchup, nothing_markerless_is_fresh_and_a_github_failure_is_unknown) {
  fs::path root = checkout("fresh", "auto_run = true\nsync_command = \"make\"\n");
  World w;
  for (auto* s : {&kA, &kB, &kC}) {
    std::vector<std::string> lines;
    stamp_synced_marker(root, *s, lines);
  }
  CatchupOut fresh = run_catchup(w.deps(), root);
  EXPECT_EQ(fresh.outcome, "fresh");
  EXPECT_TRUE(fresh.stderr_lines.empty());
  EXPECT_FALSE(fresh.pr_number);

  World down;
  // The call itself succeeds, but its text is an object with a message where a list of pull
  // requests is expected. The catch-up must report this as unknown and not as "no merges".
  down.list_override = Result<std::string, GhErr>(json{{"message", "Bad credentials"}}.dump());
  CatchupOut unknown = run_catchup(down.deps(), checkout("down", "auto_run = true\nsync_command = \"make\"\n"));
  EXPECT_EQ(unknown.outcome, "unknown");
  EXPECT_FALSE(unknown.detail.empty());
  EXPECT_EQ(unknown.stderr_lines, std::vector<std::string>{"post-merge sync catch-up: " + unknown.detail + "; skipping"});
  EXPECT_TRUE(down.commands.empty());
}

TEST(Catchup, a_catchup_while_a_sync_of_the_same_merge_runs_is_skipped_and_the_command_runs_once) {
  fs::path root = checkout("together", "auto_run = true\nsync_command = \"make\"\n");
  World syncer, catcher;
  // running tells the main thread that the sync is inside its command, and caught keeps it there
  // until the catch-up has returned. Without both, the catch-up might start too early or too late
  // to meet the running sync.
  std::latch running(1), caught(1);
  syncer.during_shell = [&] {
    running.count_down();
    caught.wait();
  };
  SyncOutcome synced;
  std::thread t([&] { synced = run_sync_with_shell(syncer.deps(), root, 3, syncer.deps().shell); });
  running.wait();
  CatchupOut o = run_catchup(catcher.deps(), root);
  // This must come before the join, since the thread is waiting on this latch and would otherwise
  // never finish.
  caught.count_down();
  t.join();
  EXPECT_EQ(o.outcome, "skipped");
  EXPECT_EQ(o.pr_number, 3u);
  EXPECT_TRUE(catcher.commands.empty());
  EXPECT_EQ(syncer.commands.size(), 1u);
  EXPECT_EQ(synced.exit, 0);
  EXPECT_TRUE(marked(root, kA));
  EXPECT_FALSE(marked(root, kB)) << "the plain sync stamps no older merges";
  // The next catch-up finds A synced and takes B, whose sync stamps C.
  CatchupOut next = run_catchup(catcher.deps(), root);
  EXPECT_EQ(next.outcome, "synced");
  EXPECT_EQ(next.pr_number, 2u);
  // A is already marked, so B becomes the target and C is the single older merge left.
  EXPECT_EQ(next.swept, 1u);
}

}  // namespace catchup_tests
}  // namespace jiv::sync_canonical
