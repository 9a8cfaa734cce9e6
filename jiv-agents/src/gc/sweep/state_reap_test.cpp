/*
 * Runs the reap against real files in a test tree and checks both what is left on disk and what
 * the report says. Files get modification times relative to a fixed clock, which is also handed to
 * the passes, so that ages come out exact to the second. Real flock calls on separate descriptors
 * stand in for other processes, and the lock observer swaps a file in mid-pass. Results are
 * flattened into strings and sorted before comparison, because directory order is not defined.
 */
#include "gc/sweep/state_reap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::gc_sweep::state_reap_tests {
namespace {

namespace fs = std::filesystem;
using testing::tree;
using testing::write_file;

// Passed as `now` wherever ages matter, so the boundary cases do not depend on when the test runs.
constexpr std::int64_t kNow = 1'767'225'600;
constexpr std::int64_t kDay = 86'400;

// A file written `age` seconds before the reap's clock.
fs::path aged(const fs::path& path, std::int64_t age, const std::string& text = "") {
  // The write comes first, since writing sets the modification time to the real clock and would
  // undo the ageing.
  write_file(path, text);
  struct timespec times[2] = {{kNow - age, 0}, {kNow - age, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  return path;
}

// Adding or removing an entry inside the directory afterwards would reset its modification time.
// It returns nothing because ASSERT_EQ can only be used in a void function; `aged` returns a path
// and so uses EXPECT_EQ.
void age_dir(const fs::path& path, std::int64_t age) {
  fs::create_directories(path);
  struct timespec times[2] = {{kNow - age, 0}, {kNow - age, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Joins path and reason, so one comparison checks both and a mismatch prints readably.
std::vector<std::string> kept_of(const StateReapFamilySummary& f) {
  std::vector<std::string> out;
  for (const auto& k : f.kept) out.push_back(k.path + ": " + k.reason);
  return out;
}

// Gives path, size and age, as in "locks/older.lock 0B 604801s".
std::vector<std::string> gone_of(const std::vector<StateReapEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path + " " + std::to_string(e.bytes) + "B " + std::to_string(e.age_s) + "s");
  return out;
}

// The lock pass decides each file on its own: age, kind, content, holder, and the name once locked.
TEST(StateReapLocks, OnlyAnOldEmptyUnheldRegularFileThatIsStillItselfGoes) {
  const fs::path root = tree() / "r";
  const fs::path dir = root / "locks";
  const std::int64_t retain = 7 * kDay;
  // Exactly 604800 seconds old, the last age that is kept; the next file is one second older and
  // goes.
  aged(dir / "exact.lock", retain);
  aged(dir / "older.lock", retain + 1);
  aged(dir / "full.lock", retain + 100, "pid 42\n");
  aged(dir / "held.lock", retain + 100);
  aged(dir / "swapped.lock", retain + 100);
  aged(dir / "other.txt", retain + 100);
  // Old and empty like a removable lock, so only the link check on "x.lock" saves it.
  const fs::path outside = aged(tree() / "outside" / "target", retain + 100);
  fs::create_symlink(outside, dir / "x.lock");
  // A directory whose name ends in ".lock" passes the name filter and must be stopped by the file
  // type.
  age_dir(dir / "d.lock", retain + 100);
  // Another open description of the file holds its lock, as another process would.
  const int holder = ::open((dir / "held.lock").c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  // A writer replaces the name between the listing and the lock.
  const LockObserver swap = [&](const fs::path& p) {
    // The rename puts a different inode under the name while the pass still holds the old file
    // open and locked, so the identity check has to notice. "new.tmp" appears after the listing
    // was taken and would not match ".lock" in any case.
    if (p.filename() == "swapped.lock") {
      write_file(dir / "new.tmp", "");
      fs::rename(dir / "new.tmp", p);
    }
  };
  StateReapFamilySummary f;
  reap_lock_family(root, dir, 7, true, f, swap, kNow);
  ::close(holder);
  std::vector<std::string> kept = kept_of(f);
  // The pass reports in directory order, so the list is sorted to make it comparable.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"locks/d.lock: not a direct file", "locks/exact.lock: within retention window",
                                            "locks/full.lock: nonzero lock file", "locks/held.lock: held",
                                            "locks/swapped.lock: path replaced", "locks/x.lock: not a direct file"}));
  EXPECT_EQ(gone_of(f.deleted_entries), std::vector<std::string>{"locks/older.lock 0B 604801s"});
  // Six kept and one deleted: files refused for their type or content count as scanned too.
  EXPECT_EQ(f.scanned, 7u) << "other.txt is not a lock file";
  EXPECT_EQ(f.deleted, 1u);
  // Comes from files that were kept, such as "held.lock", which shows that age is measured before
  // the later checks refuse a file.
  EXPECT_EQ(f.oldest_age_s, static_cast<std::uint64_t>(retain + 100));
  EXPECT_FALSE(fs::exists(dir / "older.lock"));
  EXPECT_TRUE(fs::exists(outside)) << "a link's target is never touched";
  EXPECT_TRUE(fs::exists(dir / "held.lock"));
  EXPECT_TRUE(fs::exists(dir / "swapped.lock"));
  EXPECT_TRUE(fs::exists(dir / "other.txt"));
}

class StateReapRun : public ::testing::Test {
 protected:
  StateReapRoots roots;
  // Only sets paths and creates nothing, so a test that adds no files runs against missing
  // directories. Several roots share ".jiv", which is why the expected display paths begin with
  // "locks/", "agents/" or "cache/".
  void SetUp() override {
    const fs::path h = tree() / "h";
    roots.claims_base = h;
    roots.claims_dir = h / ".jiv" / "claims";
    roots.machine_locks_parent = h / ".jiv";
    roots.agents_home_parent = h / ".jiv";
    roots.agents_home = h / ".jiv" / "agents";
    roots.state_root = h / ".jiv";
    roots.pr_status_cache_dir = h / ".jiv" / "cache" / "pr-status";
  }
  fs::path cache(const std::string& name) { return roots.pr_status_cache_dir / name; }
};

// The dry run comes first on the same tree, so the real run finding all its files also proves that
// the dry run removed nothing.
TEST_F(StateReapRun, EachFamilyByItsRetentionAndAllOfThemOnlyListedInADryRun) {
  const fs::path claims = roots.claims_dir;
  aged(claims / ".expired" / "old.json", 30 * kDay + 1, "{}");
  aged(claims / ".expired" / "young.json", 30 * kDay, "{}");
  aged(claims / ".claim-tmp-123", 2 * kDay, "xy");
  aged(claims / "node.lock.tmp.9", 2 * kDay);
  aged(claims / ".claim-tmp-new", 100);
  // At 90 days it is the oldest file in the tree, so it would show up in the oldest age if the
  // name filter let it through.
  aged(claims / "node_N1.json", 90 * kDay, "{}");  // an ordinary claim: not this reap's
  aged(roots.machine_locks_parent / "locks" / "plan.lock", 8 * kDay);
  aged(roots.agents_home / "locks" / "w1.lock", 8 * kDay);
  aged(cache("12.json"), 15 * kDay, "{\"pr\":12}");  // no row lock
  aged(cache("13.json"), 15 * kDay, "{\"pr\":13}");
  aged(cache("13.lock"), 8 * kDay);                  // free: the entry goes, then the lock
  aged(cache("14.json"), 15 * kDay, "{\"pr\":14}");
  aged(cache("14.lock"), 1);                         // held by a writer
  const int writer = ::open(cache("14.lock").c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);

  // Uses the defaults, and the ages above depend on them: expired claims must be kept for exactly
  // 30 days, locks for less than 8 and cache entries for less than 15.
  const agents_config::StateReapConfig config;
  const auto dry = reap_state_files_with_roots(roots, config, false, kNow);
  EXPECT_FALSE(dry.applied);
  EXPECT_TRUE(dry.dry_run);
  EXPECT_EQ(dry.totals.deleted, 0u);
  // One expired claim, two temporaries, two locks outside the cache, and "12.json", "13.json" and
  // "13.lock" from the cache.
  EXPECT_EQ(dry.totals.would_delete, 8u);
  EXPECT_TRUE(fs::exists(claims / ".expired" / "old.json"));
  EXPECT_TRUE(fs::exists(cache("12.json")));

  const auto r = reap_state_files_with_roots(roots, config, true, kNow);
  ::close(writer);
  EXPECT_TRUE(r.applied);
  EXPECT_FALSE(r.dry_run);
  // Two bytes for "{}", and 30 * 86400 + 1 = 2592001 seconds.
  EXPECT_EQ(gone_of(r.expired_claims.deleted_entries), std::vector<std::string>{".jiv/claims/.expired/old.json 2B 2592001s"});
  EXPECT_EQ(kept_of(r.expired_claims), std::vector<std::string>{".jiv/claims/.expired/young.json: within retention window"});
  std::vector<std::string> tmp = gone_of(r.claim_tmp.deleted_entries);
  std::sort(tmp.begin(), tmp.end());
  EXPECT_EQ(tmp, (std::vector<std::string>{".jiv/claims/.claim-tmp-123 2B 172800s", ".jiv/claims/node.lock.tmp.9 0B 172800s"}));
  // Two old temporaries and the young one, which is kept.
  EXPECT_EQ(r.claim_tmp.scanned, 3u) << "the ordinary claim file is not counted";
  EXPECT_TRUE(fs::exists(claims / "node_N1.json"));
  EXPECT_EQ(gone_of(r.plan_locks.deleted_entries), std::vector<std::string>{"locks/plan.lock 0B 691200s"});
  EXPECT_EQ(gone_of(r.agent_locks.deleted_entries), std::vector<std::string>{"agents/locks/w1.lock 0B 691200s"});
  std::vector<std::string> cache_gone = gone_of(r.pr_status_cache.deleted_entries);
  std::sort(cache_gone.begin(), cache_gone.end());
  // Each entry is the nine bytes of its JSON text and 15 * 86400 = 1296000 seconds old. "13.lock"
  // is gone as well because the lock pass came after its entry.
  EXPECT_EQ(cache_gone, (std::vector<std::string>{"cache/pr-status/12.json 9B 1296000s", "cache/pr-status/13.json 9B 1296000s",
                                                  "cache/pr-status/13.lock 0B 691200s"}));
  ASSERT_EQ(r.pr_status_cache.kept.size(), 2u);
  std::vector<std::string> cache_kept = kept_of(r.pr_status_cache);
  std::sort(cache_kept.begin(), cache_kept.end());
  // Only the beginning is compared, as the rest is the system's own error text.
  EXPECT_EQ(cache_kept[0].rfind("cache/pr-status/14.json: row lock held: ", 0), 0u) << cache_kept[0];
  // The writer holds this lock, yet the reason is its age: at one second old it is kept before the
  // pass tries to lock it.
  EXPECT_EQ(cache_kept[1], "cache/pr-status/14.lock: within retention window");
  EXPECT_TRUE(fs::exists(cache("14.json")));
  EXPECT_EQ(r.totals.deleted, 8u);
  // "young.json", ".claim-tmp-new", "14.json" and "14.lock".
  EXPECT_EQ(r.totals.kept, 4u);
  EXPECT_EQ(r.totals.oldest_age_s, static_cast<std::uint64_t>(30 * kDay + 1)) << "the ordinary claim is not measured";
}

TEST_F(StateReapRun, WhatCountsAsAFailure) {
  // Removing a directory entry fails; in the temporaries it is only reported.
  age_dir(roots.claims_dir / ".claim-tmp-dir", 2 * kDay);
  auto r = reap_state_files_with_roots(roots, {}, true, kNow);
  ASSERT_EQ(r.claim_tmp.kept.size(), 1u);
  EXPECT_EQ(r.claim_tmp.kept[0].reason.rfind("delete failed: ", 0), 0u) << r.claim_tmp.kept[0].reason;
  // The same kind of failure gives false here and true below; the only difference is the family it
  // is in.
  EXPECT_FALSE(state_reap_has_failures(r));
  // Creating this also creates ".expired" inside the claims directory, which the temporaries pass
  // skips by name.
  age_dir(roots.claims_dir / ".expired" / "stuck", 31 * kDay);
  r = reap_state_files_with_roots(roots, {}, true, kNow);
  ASSERT_EQ(r.expired_claims.kept.size(), 1u);
  EXPECT_EQ(r.expired_claims.kept[0].reason.rfind("delete failed: ", 0), 0u);
  EXPECT_TRUE(state_reap_has_failures(r));

  agents_config::StateReapConfig off;
  off.enabled = false;
  const auto disabled = reap_state_files_with_roots(roots, off, true, kNow);
  // Switched off although apply was requested: nothing is scanned, both flags are false, and the
  // skip reason alone makes it count as a failure.
  EXPECT_EQ(disabled.skip_reason, "disabled");
  EXPECT_EQ(disabled.totals.scanned, 0u);
  EXPECT_FALSE(disabled.applied);
  EXPECT_FALSE(disabled.dry_run);
  EXPECT_TRUE(fs::exists(roots.claims_dir / ".expired" / "stuck"));
  EXPECT_TRUE(state_reap_has_failures(disabled));
}

TEST_F(StateReapRun, AMissingDirectoryContributesNothing) {
  const auto r = reap_state_files_with_roots(roots, {}, true, kNow);
  for (const auto* f : {&r.expired_claims, &r.plan_locks, &r.agent_locks, &r.pr_status_cache, &r.claim_tmp}) {
    EXPECT_EQ(f->scanned, 0u);
    EXPECT_TRUE(f->kept.empty());
    // Unset rather than 0, as no file was measured.
    EXPECT_EQ(f->oldest_age_s, std::nullopt);
  }
  EXPECT_FALSE(state_reap_has_failures(r));
  // A file where a directory goes is a failure to read it, not an empty family.
  write_file(roots.agents_home / "locks", "x");
  const auto blocked = reap_state_files_with_roots(roots, {}, true, kNow);
  ASSERT_EQ(blocked.agent_locks.kept.size(), 1u);
  // The entry names the directory, since no file inside it was reached.
  EXPECT_EQ(blocked.agent_locks.kept[0].path, "agents/locks");
  EXPECT_EQ(blocked.agent_locks.kept[0].reason.rfind("read directory failed: ", 0), 0u);
  EXPECT_TRUE(state_reap_has_failures(blocked));
}

TEST(StateReapRoots, WithoutAClaimsRootNothingIsTouched) {
  // With both variables unset there is nothing to derive a claims root from, and that is the first
  // root resolved.
  testing::EnvScope home("HOME", std::nullopt);
  testing::EnvScope claims("JIV_CLAIMS_ROOT", std::nullopt);
  const auto r = reap_state_files_for_cwd(paths::AgentsHome::from_env(), tree(), {}, true);
  EXPECT_EQ(r.skip_reason, "claims root unavailable");
  // True although the call asked to apply, as unavailable_state_reap sets it regardless.
  EXPECT_TRUE(r.dry_run);
  EXPECT_FALSE(r.applied);
  EXPECT_TRUE(state_reap_has_failures(r));
}

TEST(StateReapRoots, TheReportsJsonForm) {
  StateFilesReapSummary r = unavailable_state_reap("state root unavailable");
  // Pushed straight into the lists without a pass, so the counters and totals stay at zero in the
  // text expected below.
  r.claim_tmp.kept.push_back({"a", "held"});
  r.claim_tmp.deleted_entries.push_back({"b", 3, 4});
  const auto j = state_reap_json(r);
  // Compares the dumped text, which also fixes the order of the keys.
  EXPECT_EQ(j["families"]["claim_tmp"].dump(),
            R"({"scanned":0,"deleted":0,"would_delete":0,"bytes":0,"oldest_age_s":null,"kept":[{"path":"a","reason":"held"}],)"
            R"("deleted_entries":[{"path":"b","bytes":3,"age_s":4}],"would_delete_entries":[]})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"families", "totals", "applied", "dry_run", "skip_reason"}));
  EXPECT_EQ(j["totals"].dump(), R"({"scanned":0,"deleted":0,"would_delete":0,"bytes":0,"oldest_age_s":null,"kept":0})");
  EXPECT_EQ(j["skip_reason"], "state root unavailable");
  EXPECT_EQ(state_display_path("/h", "/h/x/y"), "x/y");
  // The root's text is a prefix here but does not end at a separator, so the path stays whole.
  EXPECT_EQ(state_display_path("/h", "/hx/y"), "/hx/y");
  // The lone byte 0xFF is not valid UTF-8 and becomes the replacement character, three bytes long
  // in UTF-8.
  EXPECT_EQ(state_display_path("/h", std::string("/h/a\xff", 5)), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace jiv::gc_sweep::state_reap_tests
