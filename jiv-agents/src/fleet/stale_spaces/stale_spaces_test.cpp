/*
 * Tests the slug and worktree name parsing on its own, then the whole sweep on temporary trees
 * with real links, permissions and git repositories. The sweep takes its time as an argument, so
 * the tests date files against a fixed clock instead of waiting. Removal goes through a recording
 * callback, which shows what the sweep asked to remove as well as what is gone from disk. Trees
 * have to be filled before they are dated, because adding an entry renews the time of its
 * directory.
 */
#include "fleet/stale_spaces/stale_spaces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::stale_spaces {
namespace {

namespace fs = std::filesystem;

// The mapping loses information: "/x/a-b" and "/x/a/b" both become "-x-a-b", which is why decoding
// can return more than one directory.
std::string slug_of(const fs::path& p) {
  std::string s = p.string();
  for (char& c : s)
    if (c == '/') c = '-';
  return s;
}

TEST(StaleSpaces, WorktreeNamesAreTheLastDirectoryOfEachListedPath) {
  // In order: a plain path, one with a trailing slash, the root that gives no name, a UTF-8 name,
  // a broken byte that turns into the replacement character, and an indented line that does not
  // start with the prefix.
  const std::string listing =
      "worktree /src/main\nHEAD 0123\nbranch refs/heads/main\n\n"
      "worktree /src/wt/feature-x/\nHEAD 4567\ndetached\n\n"
      "worktree /\n\n"
      "worktree /src/caf\xc3\xa9\n"
      "worktree /src/bad\xff\n"
      "  worktree /src/indented\n";
  EXPECT_EQ(registered_worktree_names(listing),
            (std::vector<std::string>{"main", "feature-x", "caf\xc3\xa9", "bad\xef\xbf\xbd"}));
}

TEST(StaleSpaces, SplitCandidatesAreTakenLeftFirst) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(split_candidates("a-b-c"), (P{{"a", "b-c"}, {"a-b", "c"}}));
  EXPECT_EQ(split_candidates("abc"), P{});
  // A trailing dash still counts as a split, with nothing left to decode.
  EXPECT_EQ(split_candidates("a-"), (P{{"a", ""}}));
}

TEST(StaleSpaces, ASlugDecodesToEveryDirectoryItCanName) {
  const fs::path root = fs::canonical(jiv::testing::tree());
  fs::create_directories(root / "a-b");
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "p" / "q");

  auto both = decode_slug(slug_of(root / "a-b"));
  EXPECT_FALSE(both.undecided);
  // Sorted so the check does not depend on search order. Paths compare component by component, so
  // "a/b" comes before "a-b".
  std::sort(both.paths.begin(), both.paths.end());
  EXPECT_EQ(both.paths, (std::vector<fs::path>{root / "a" / "b", root / "a-b"}));

  EXPECT_TRUE(decode_slug(slug_of(root / "none")).paths.empty());
  // Decided and empty means gone, which allows a sweep; undecided would mean keep.
  EXPECT_FALSE(decode_slug(slug_of(root / "none")).undecided);
  EXPECT_TRUE(decode_slug("src-a").paths.empty()) << "a slug not beginning with - decodes nothing";

  // root/p/../p exists, but ".." is never tried as a component.
  auto dotdot = decode_slug(slug_of(root / "p") + "-..-p");
  EXPECT_TRUE(dotdot.paths.empty());
  EXPECT_FALSE(dotdot.undecided);

  auto starved = decode_slug(slug_of(root / "a-b"), 3);
  EXPECT_TRUE(starved.undecided) << "the probes ran out before the search ended";
  EXPECT_TRUE(starved.paths.empty());
}

// Sets the modification time of `p` (not following a link) to `at`.
void touch_at(const fs::path& p, std::time_t at) {
  // The first entry is the access time, the second the modification time.
  const struct timespec times[2] = {{at, 0}, {at, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Every path under and including `p` dated `at`.
void age_tree(const fs::path& p, std::time_t at) {
  std::vector<fs::path> all{p};
  // The iterator lists links without entering them, and touch_at dates the link itself, so nothing
  // outside the tree changes.
  for (const auto& e : fs::recursive_directory_iterator(p)) all.push_back(e.path());
  for (const auto& q : all) touch_at(q, at);
}

void git(const std::vector<std::string>& args) {
  auto r = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("git", args), 60);
  // A failed ASSERT leaves only this helper: the test is marked as failed, but its next lines
  // still run.
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().text);
}

// Records each path it is asked to remove and then deletes it. The callable from fn() holds a
// pointer to this object, which must therefore outlive the sweep.
struct Removed {
  std::vector<fs::path> paths;
  RemoveTree fn() {
    return [this](const fs::path& p) {
      paths.push_back(p);
      std::error_code ec;
      fs::remove_all(p, ec);
      return !ec;
    };
  }
};

// Files that a test does not date carry the real time. As long as the real clock is more than a
// day behind this value, they already look old to the sweep.
const std::time_t kNow = 2000000000;
const std::time_t kTwoDaysAgo = kNow - 2 * 86400;

TEST(StaleSpacesSweep, AnUnreadableRootIsTheWholeAnswer) {
  Removed removed;
  auto got = sweep(testing::tree() / "no-root", true, kNow, removed.fn());
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_EQ(got.note.rfind("spaces root unreadable: ", 0), 0u) << got.note;
  EXPECT_TRUE(got.paths.empty());
  EXPECT_EQ(got.bytes, 0u);
}

TEST(StaleSpacesSweep, GoneRepositoriesAfterADayOthersKeptAndCounted) {
  const fs::path root = testing::tree() / "spaces";
  // The three entries counted as not slugs: a name without a leading dash, a regular file, and a
  // link, which is not followed even though it leads to a directory.
  fs::create_directories(root / "plain-dir");
  testing::write_file(root / "-a-file", "x");
  fs::create_symlink(testing::tree(), root / "-a-link");
  // A live repository whose directory name holds a "-".
  const fs::path repo = testing::tree() / "my-repo";
  fs::create_directories(repo);
  fs::create_directories(root / slug_of(repo));
  // Two spaces of vanished paths: one left alone two days, one touched an hour ago.
  const fs::path gone = root / slug_of(testing::tree() / "gone");
  const fs::path fresh = root / slug_of(testing::tree() / "fresh-gone");
  // The two files hold 1000 and 24 bytes, which gives the 1024 expected below; the dangling link
  // adds none.
  testing::write_file(gone / "sub/data.bin", std::string(1000, 'a'));
  testing::write_file(gone / "top.txt", std::string(24, 'b'));
  fs::create_symlink("/nowhere", gone / "link");
  testing::write_file(fresh / "deep/x", "1");
  // Dated after all writes, since each new file or link renews its directory's time.
  age_tree(gone, kTwoDaysAgo);
  age_tree(fresh, kTwoDaysAgo);
  // One deep file changed 3600 seconds ago, less than the 86400 of grace, keeps the whole tree
  // although its directories are two days old.
  touch_at(fresh / "deep/x", kNow - 3600);

  Removed dry_removed;
  const auto dry = sweep(root, false, kNow, dry_removed.fn());
  EXPECT_EQ(dry.paths, std::vector<fs::path>{gone});
  EXPECT_EQ(dry.bytes, 1024u);
  EXPECT_EQ(dry.note, "kept: 1 live, 1 in grace, 0 unprovable, 3 not slugs");
  EXPECT_TRUE(dry_removed.paths.empty());
  EXPECT_TRUE(fs::exists(gone));

  Removed removed;
  const auto real = sweep(root, true, kNow, removed.fn());
  // The real run must give the same answer as the dry one, even though it also deletes.
  EXPECT_EQ(real.paths, dry.paths);
  EXPECT_EQ(real.note, dry.note);
  EXPECT_EQ(real.bytes, dry.bytes);
  EXPECT_EQ(removed.paths, std::vector<fs::path>{gone});
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(fresh / "deep/x"));
  EXPECT_TRUE(fs::exists(testing::tree() / "my-repo"));
}

TEST(StaleSpacesSweep, UnlistedWorktreeSpacesGoListedOnesStayAndNoGitMeansNoLook) {
  const fs::path root = testing::tree() / "spaces";
  const fs::path repo = testing::tree() / "repo";
  git({"init", "-q", repo.string()});
  // A worktree needs a commit to check out, so an empty one is made. Name and mail are passed
  // along because the machine may have no git identity set.
  git({"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"});
  git({"-C", repo.string(), "worktree", "add", "-q", (testing::tree() / "wt/listed").string()});
  const fs::path space = root / slug_of(repo);
  // Both directories get the same content and age, so git's listing is the only thing that tells
  // them apart.
  for (const char* name : {"listed", "feature-x"}) {
    testing::write_file(space / "worktrees" / name / "f", "12345");
  }
  age_tree(space / "worktrees", kTwoDaysAgo);
  // A directory that is not a repository: git lists nothing there.
  const fs::path plain = testing::tree() / "plain";
  fs::create_directories(plain);
  testing::write_file(root / slug_of(plain) / "worktrees/orphan/f", "1");
  age_tree(root / slug_of(plain) / "worktrees", kTwoDaysAgo);

  Removed removed;
  const auto got = sweep(root, true, kNow, removed.fn());
  EXPECT_EQ(got.paths, std::vector<fs::path>{space / "worktrees/feature-x"});
  EXPECT_EQ(got.bytes, 5u);
  // Both spaces are live. The listed worktree adds to no count, and neither does the orphan, as
  // its space is passed over without a listing.
  EXPECT_EQ(got.note, "kept: 2 live, 0 in grace, 0 unprovable, 0 not slugs");
  EXPECT_FALSE(fs::exists(space / "worktrees/feature-x"));
  EXPECT_TRUE(fs::exists(space / "worktrees/listed/f"));
  EXPECT_TRUE(fs::exists(root / slug_of(plain) / "worktrees/orphan/f"));
}

TEST(StaleSpacesSweep, WhatCannotBeWalkedOrDecodedIsUnprovable) {
  const fs::path root = testing::tree() / "spaces";
  // 65,536 entries: the walk gives up at the last one.
  const fs::path big = root / slug_of(testing::tree() / "gone-big");
  fs::create_directories(big);
  for (int i = 0; i < 65536; ++i) {
    const fs::path f = big / std::to_string(i);
    const int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // One entry fewer than the limit, so this tree is walked to its end. It is not dated by hand:
  // its real times are old enough against kNow.
  const fs::path big_minus = root / slug_of(testing::tree() / "gone-fits");
  fs::create_directories(big_minus);
  for (int i = 0; i < 65535; ++i) {
    const fs::path f = big_minus / std::to_string(i);
    const int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_FALSE(probe_candidate(big, kNow));
  EXPECT_TRUE(probe_candidate(big_minus, kNow));
  // An unreadable subdirectory (the superuser reads everything, so only for others).
  const bool root_user = ::geteuid() == 0;
  const fs::path locked = root / slug_of(testing::tree() / "gone-locked");
  if (!root_user) {
    fs::create_directories(locked / "sub");
    fs::permissions(locked / "sub", fs::perms::none);
  }
  // More than 8,192 probes: every directory on the way holds both "a" and "a-a",
  // so a name of 30 "-a" parts reads in more ways than the budget allows.
  const fs::path loop = testing::tree() / "loop";
  fs::create_directories(loop);
  // Both links lead back to the directory that holds them, so the same two names exist again at
  // each level.
  fs::create_directory_symlink(".", loop / "a");
  fs::create_directory_symlink(".", loop / "a-a");
  std::string wide = slug_of(loop);
  for (int i = 0; i < 30; ++i) wide += "-a";
  // An ending that exists nowhere, so no reading succeeds. Thirty parts can be grouped into ones
  // and twos in 1,346,269 ways, far more than 8,192 probes can cover.
  wide += "-zzz";
  fs::create_directories(root / wide);
  EXPECT_TRUE(decode_slug(wide).undecided);

  Removed removed;
  const auto got = sweep(root, true, kNow, removed.fn());
  // Access is given back before the checks, as a closed directory could get in the way of deleting
  // the tree.
  if (!root_user) fs::permissions(locked / "sub", fs::perms::owner_all);
  EXPECT_EQ(got.paths, std::vector<fs::path>{big_minus}) << "the tree that fits is taken";
  // Unprovable are the tree that is too large, the slug with too many readings and, except for the
  // superuser, the locked tree.
  EXPECT_EQ(got.note, root_user ? "kept: 0 live, 0 in grace, 2 unprovable, 0 not slugs"
                                : "kept: 0 live, 0 in grace, 3 unprovable, 0 not slugs");
  if (!root_user) {
    EXPECT_TRUE(fs::exists(locked / "sub"));
  }
  EXPECT_TRUE(fs::exists(big));
  EXPECT_TRUE(fs::exists(root / wide));
}

}  // namespace
}  // namespace jiv::stale_spaces
