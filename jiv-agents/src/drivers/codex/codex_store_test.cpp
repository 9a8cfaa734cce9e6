/*
 * Runs the session listing and the lookup by id over real folder trees built in the test
 * directory. Most tests write rollout files, then set their modification times, because order and
 * age limits follow those times and not the dates in the names. The same trees are often read both
 * through the full listing and through the lookup, which must agree on the newest file. The last
 * two tests make a single folder fail, once through a substitute lister handed to the walk and
 * once through file permissions, and expect the other folders' rollouts to survive.
 */
#include "drivers/codex/codex_store.h"

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "drivers/codex/internal/sessions_walk.h"

namespace jiv::codex_store {
namespace {

namespace fs = std::filesystem;

// Sets access and modification time to the same whole second. The fatal assertion needs a function
// returning void, and a failure ends this helper, not the calling test.
void set_mtime(const fs::path& p, time_t secs) {
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(CodexHome, EnvironmentOrder) {
  // An empty CODEX_HOME counts as unset and falls through to `.codex` under HOME. With neither
  // variable there is no home at all.
  struct Case {
    std::optional<std::string> codex_home, home;
    std::optional<fs::path> want;
  } cases[] = {
      {"/c", "/h", fs::path("/c")},
      {"", "/h", fs::path("/h/.codex")},
      {std::nullopt, "/h", fs::path("/h/.codex")},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared in every case, so the values of the machine running the
    // test cannot leak in.
    testing::EnvScope env({{"CODEX_HOME", c.codex_home}, {"HOME", c.home}});
    EXPECT_EQ(codex_home(), c.want);
  }
}

TEST(CodexSessions, RolloutsNewestFirstWithTheirSessionIds) {
  const fs::path s = testing::tree() / "sessions";
  const fs::path a = s / "2026/01/01/rollout-2026-01-01T00-00-00-aaaaaaaa-0000-7000-8000-000000000001.jsonl";
  const fs::path b = s / "2026/01/02/rollout-2026-01-02T00-00-00-bbbbbbbb-0000-7000-8000-000000000002.jsonl";
  // This stem is shorter than 36 bytes, so it carries no UUID and the whole stem becomes the
  // session id.
  const fs::path odd = s / "rollout-short.jsonl";
  // The name is a valid rollout name, and the file keeps its fresh modification time, so it would
  // head the list if the walk reached it. Depth alone keeps it out.
  const fs::path deep = s / "1/2/3/4/5/6/rollout-2026-01-03T00-00-00-cccccccc-0000-7000-8000-000000000003.jsonl";
  for (const auto& p : {a, b, odd, deep}) testing::write_file(p, "{}\n");
  testing::write_file(s / "2026/01/01/notes.jsonl", "{}\n");
  const time_t now = time(nullptr);
  // The ages are ten, one and two days, so the expected order is b, odd, a.
  set_mtime(a, now - 10 * 86400);
  set_mtime(b, now - 86400);
  set_mtime(odd, now - 2 * 86400);

  auto all = codex_sessions(s, 0);
  ASSERT_EQ(all.size(), 3u);  // the file six levels down is past the walk
  EXPECT_EQ(all[0].session_id, "bbbbbbbb-0000-7000-8000-000000000002");
  EXPECT_EQ(all[1].session_id, "rollout-short");
  EXPECT_EQ(all[2].session_id, "aaaaaaaa-0000-7000-8000-000000000001");
  EXPECT_EQ(all[2].path, a);
  EXPECT_EQ(all[2].size, 3u);

  // Five days are 432000 seconds. The ten-day-old file, at 864000, drops out and the other two
  // keep their order.
  auto recent = codex_sessions(s, 5);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[1].session_id, "rollout-short");

  // A missing sessions folder gives an empty list, not an error.
  EXPECT_TRUE(codex_sessions(testing::tree() / "missing", 0).empty());
}

TEST(CodexRollout, FoundBySessionIdUnderTheGivenHome) {
  const fs::path home = testing::tree() / "codex";
  const std::string id = "aaaaaaaa-0000-7000-8000-000000000001";
  const fs::path a = home / ("sessions/2026/01/01/rollout-2026-01-01T00-00-00-" + id + ".jsonl");
  testing::write_file(a, "{}\n");
  EXPECT_EQ(codex_rollout_path(home, id), a);
  EXPECT_EQ(codex_rollout_path(home, "bbbbbbbb-0000-7000-8000-000000000002"), std::nullopt);
  // An empty id is turned away before any folder is read.
  EXPECT_EQ(codex_rollout_path(home, ""), std::nullopt);
  // Without a home argument the lookup falls back to CODEX_HOME and must reach the same file.
  testing::EnvScope env("CODEX_HOME", home.string());
  EXPECT_EQ(codex_rollout_path(std::nullopt, id), a);
}

// Only a name that gives the id is this session's: one that merely holds it
// (a longer id, a file that is no rollout) is passed over, among many others.
TEST(CodexRollout, ANameThatOnlyHoldsTheIdIsNotTheSessions) {
  const fs::path home = testing::tree() / "codex";
  const std::string id = "aaaaaaaa-0000-7000-8000-000000000001";
  const fs::path day = home / "sessions/2026/01/01";
  // The counter is padded to twelve digits so that each name ends in a well-formed 36-byte id of
  // another session.
  for (int i = 0; i < 50; ++i)
    testing::write_file(day / fmt::format("rollout-2026-01-01T00-00-00-bbbbbbbb-0000-7000-8000-{:012}.jsonl", i), "{}\n");
  // This name passes the first filter because it contains the id. The last 36 bytes of its stem
  // are shifted by one, though: they drop the first "a" and take in the "x", so the id read from
  // it differs.
  testing::write_file(day / ("rollout-2026-01-01T00-00-00-" + id + "x.jsonl"), "{}\n");
  testing::write_file(day / (id + ".jiv.json"), "{}\n");
  EXPECT_EQ(codex_rollout_path(home, id), std::nullopt);
  // Once a true rollout exists the same lookup succeeds, which shows that the empty result above
  // came from the names and not from a broken search.
  const fs::path mine = home / ("sessions/2026/01/02/rollout-2026-01-02T00-00-00-" + id + ".jsonl");
  testing::write_file(mine, "{}\n");
  EXPECT_EQ(codex_rollout_path(home, id), mine);
}

// A session resumed on another day has two rollouts: the newest is its path,
// whichever folder it lies in. A linked folder is never walked into.
TEST(CodexRollout, TheNewestOfASessionsRolloutsAndNoLinkedFolder) {
  const fs::path home = testing::tree() / "codex";
  const std::string id = "aaaaaaaa-0000-7000-8000-000000000001";
  const fs::path first = home / ("sessions/2026/01/01/rollout-2026-01-01T00-00-00-" + id + ".jsonl");
  const fs::path second = home / ("sessions/2026/01/02/rollout-2026-01-02T00-00-00-" + id + ".jsonl");
  const fs::path other =
      home / "sessions/2026/01/02/rollout-2026-01-02T00-00-00-bbbbbbbb-0000-7000-8000-000000000002.jsonl";
  for (const auto& p : {first, second, other}) testing::write_file(p, "{}\n");
  const time_t now = time(nullptr);
  // Older than both of the session's rollouts in either case, so the first place in the full
  // listing is decided between those two.
  set_mtime(other, now - 1000);
  // The ages are swapped while the names stay the same. In the second case the file with the
  // earlier date in its name wins, so the modification time decides.
  struct Case {
    time_t first_age, second_age;
    fs::path want;
  } cases[] = {{100, 10, second}, {10, 100, first}};
  for (const auto& c : cases) {
    set_mtime(first, now - c.first_age);
    set_mtime(second, now - c.second_age);
    EXPECT_EQ(codex_rollout_path(home, id), c.want);
    auto all = codex_sessions(home / "sessions", 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, c.want);
  }
  const std::string linked_id = "cccccccc-0000-7000-8000-000000000003";
  const fs::path outside = testing::tree() / ("elsewhere/rollout-2026-01-03T00-00-00-" + linked_id + ".jsonl");
  testing::write_file(outside, "{}\n");
  // The link stands where a date folder would and its target holds a well-named rollout, so only
  // the refusal to follow links can hide it.
  fs::create_directory_symlink(outside.parent_path(), home / "sessions/2026/01/03");
  EXPECT_EQ(codex_rollout_path(home, linked_id), std::nullopt);
  EXPECT_EQ(codex_sessions(home / "sessions", 0).size(), 3u);
}

// Found with its folder's names: every file beside the newest rollout, whatever
// its name, and none of the folder an older rollout of the session lies in.
TEST(CodexRollout, FoundWithTheNamesOfItsOwnFolder) {
  const fs::path home = testing::tree() / "codex";
  const std::string id = "aaaaaaaa-0000-7000-8000-000000000001";
  const fs::path older = home / ("sessions/2026/01/01/rollout-2026-01-01T00-00-00-" + id + ".jsonl");
  const fs::path newer = home / ("sessions/2026/01/02/rollout-2026-01-02T00-00-00-" + id + ".jsonl");
  const fs::path beside = home / "sessions/2026/01/02/bbbbbbbb.jiv.json";
  const fs::path other =
      home / "sessions/2026/01/02/rollout-2026-01-02T00-00-00-bbbbbbbb-0000-7000-8000-000000000002.jsonl";
  for (const auto& p : {older, newer, beside, other}) testing::write_file(p, "{}\n");
  // Both day folders hold a rollout of this session, so the search gathers names from both. This
  // file would show up in the result if the wrong folder's names were returned.
  testing::write_file(home / "sessions/2026/01/01/cccccccc.jiv.json", "{}\n");
  const time_t now = time(nullptr);
  set_mtime(older, now - 100);
  set_mtime(newer, now - 10);

  auto found = codex_rollout_in_folder(home, id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, newer);
  auto names = found->folder_names;
  // Directory order is not defined, so the names are sorted to match the expected list, which is
  // written in byte order.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> want = {beside.filename().string(), newer.filename().string(),
                                         other.filename().string()};
  EXPECT_EQ(names, want);
  EXPECT_FALSE(codex_rollout_in_folder(home, "dddddddd-0000-7000-8000-000000000004"));
}

}  // namespace
}  // namespace jiv::codex_store

namespace jiv::codex_store {
namespace {

namespace fs = std::filesystem;

// One date folder that fails to list must cost only its own rollouts.
TEST(CodexSessions, AFolderThatCannotBeListedHidesOnlyItsOwnRollouts) {
  const fs::path s = testing::tree() / "sessions";
  const fs::path a = s / "2026/01/01/rollout-2026-01-01T00-00-00-aaaaaaaa-0000-7000-8000-000000000001.jsonl";
  const fs::path b = s / "2026/01/03/rollout-2026-01-03T00-00-00-bbbbbbbb-0000-7000-8000-000000000002.jsonl";
  const fs::path hidden = s / "2026/01/02/rollout-2026-01-02T00-00-00-cccccccc-0000-7000-8000-000000000003.jsonl";
  for (const auto& p : {a, b, hidden}) testing::write_file(p, "{}\n");
  // Where the folder was listed, a regular file now stands: listing it fails.
  const fs::path bad = s / "2026/01/02";
  fs::remove_all(bad);
  testing::write_file(bad, "not a folder\n");
  const time_t now = time(nullptr);
  set_mtime(a, now - 2 * 86400);
  set_mtime(b, now - 86400);

  // Reports the plain file as a folder, so the walk descends into it and meets a real listing
  // failure.
  auto listed_as_folder = [&](const fs::path& dir) -> std::optional<internal::Listed> {
    auto entries = internal::list_directory(dir);
    if (entries)
      for (auto& [path, is_dir] : *entries)
        if (path == bad) is_dir = true;
    return entries;
  };
  // Guards the setup: if this path could be listed, the checks below would prove nothing.
  ASSERT_FALSE(internal::list_directory(bad).has_value());
  auto tree = internal::walk_tree(s, listed_as_folder);
  auto files = internal::rollout_files(tree, 0);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, b);
  EXPECT_EQ(files[1].path, a);

  // The lookup appends "sessions" itself, so it is given the parent folder.
  const fs::path home = s.parent_path();
  EXPECT_EQ(codex_rollout_path(home, "aaaaaaaa-0000-7000-8000-000000000001"), a);
  EXPECT_EQ(codex_rollout_path(home, "bbbbbbbb-0000-7000-8000-000000000002"), b);
}

// A folder without read permission. Root is not bound by permissions, so there
// the listing runs in a child that has given root up for the nobody user.
TEST(CodexSessions, AnUnreadableFolderLeavesTheOthersListed) {
  const fs::path s = testing::tree() / "sessions";
  const fs::path a = s / "2026/01/01/rollout-2026-01-01T00-00-00-aaaaaaaa-0000-7000-8000-000000000001.jsonl";
  const fs::path b = s / "2026/01/02/rollout-2026-01-02T00-00-00-bbbbbbbb-0000-7000-8000-000000000002.jsonl";
  for (const auto& p : {a, b}) testing::write_file(p, "{}\n");
  constexpr uid_t kNobody = 65534;
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    // The child must reach the tree and own what it lists.
    fs::permissions(testing::tree(), fs::perms::others_exec, fs::perm_options::add);
    ASSERT_EQ(::chown(s.c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(s)) ASSERT_EQ(::chown(e.path().c_str(), kNobody, kNobody), 0);
  }
  // Mode 000 shuts out the owner too, so the child cannot list this folder even though it owns it.
  fs::permissions(s / "2026/01/02", fs::perms::none);
  // 0 when one rollout is listed, the readable one, and it is found by id; else the check that failed.
  auto listing = [&]() -> int {
    auto files = codex_sessions(s, 0);
    if (files.size() != 1) return 1;
    if (files[0].path != a) return 2;
    return codex_rollout_path(s.parent_path(), "aaaaaaaa-0000-7000-8000-000000000001") == a ? 0 : 3;
  };
  int outcome = -1;
  if (as_root) {
    // Dropping root cannot be undone here, so it happens in a child, and the parent keeps the
    // rights it needs to restore the folder.
    pid_t child = ::fork();
    if (child == 0) {
      // The group goes first, because after setuid the process may no longer change it. Exit code
      // 10 stays clear of the listing's 1 to 3, and _exit skips the test framework's own shutdown
      // in the child.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
      ::_exit(listing());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    outcome = WEXITSTATUS(status);
  } else {
    outcome = listing();
  }
  // Access is restored before the outcome is checked, so the folder can be read and cleaned up
  // even when the check fails.
  fs::permissions(s / "2026/01/02", fs::perms::owner_all);
  EXPECT_EQ(outcome, 0) << "1: not one rollout listed, 2: not the readable one, 3: not found by id, 10: no nobody user";
}

}  // namespace
}  // namespace jiv::codex_store
