/*
 * Exercises the file writers on real files, apart from the first case, which only looks at
 * generated names. Replacement is driven both through a generated temporary and through one the
 * caller names, and creation through a call that must refuse an existing target. Most cases write
 * under testing::tree() and read the file back, so they check content, mode and leftovers as well
 * as the returned result.
 */
#include "os/atomic_file/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::atomic_file {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFile, TempNamesAreUniquePerWriteAndBesideTheTarget) {
  fs::path target = "/x/team_names.json";
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) {
    fs::path t = temp_path_for(target);
    EXPECT_EQ(t.parent_path(), "/x");
    std::string prefix = ".team_names.json.tmp." + std::to_string(getpid()) + ".";
    // rfind from position 0 can match only at the start, so this is a prefix test. The trailing
    // number is left out because it depends on earlier calls in the process.
    EXPECT_EQ(t.filename().string().rfind(prefix, 0), 0u) << t;
    names.insert(t.string());
  }
  EXPECT_EQ(names.size(), 100u);
  // The bytes ff fe are not valid UTF-8, so the name falls back to "state".
  EXPECT_EQ(temp_path_for("/x/\xff\xfe").filename().string().rfind(".state.tmp.", 0), 0u);
}

TEST(AtomicFile, WritesPrivateFileAndReplacesContent) {
  fs::path target = testing::tree() / "deep/dir/state.json";
  ASSERT_TRUE(write_file_atomic(target, "{\"a\": 1}"));
  EXPECT_EQ(testing::read_file(target), "{\"a\": 1}");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(testing::read_file(target), "second");
  // No temporary is left behind.
  int files = 0;
  for (auto& e : fs::directory_iterator(target.parent_path())) {
    (void)e;
    ++files;
  }
  // The iterator also lists dot files, so a leftover temporary would make this 2.
  EXPECT_EQ(files, 1);
}

TEST(AtomicFile, FailureKeepsTheOldContent) {
  fs::path target = testing::tree() / "keep.json";
  testing::write_file(target, "old");
  // A directory where the temporary's parent should be: the write cannot happen.
  fs::path blocked = testing::tree() / "file-not-dir";
  testing::write_file(blocked, "x");
  auto r = write_file_atomic(blocked / "child.json", "new");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  // Renaming onto a directory fails; the directory is untouched.
  fs::create_directories(testing::tree() / "adir/inner");
  // Here the temporary is created, written and synced; only the rename fails, and the temporary is
  // then unlinked.
  auto r2 = write_file_atomic(testing::tree() / "adir", "new");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(fs::is_directory(testing::tree() / "adir/inner"));
  EXPECT_EQ(testing::read_file(target), "old");
}

TEST(AtomicFile, ACallersOwnTemporaryIsTruncatedNeverFollowedAndGone) {
  const fs::path dir = testing::tree() / "own";
  const fs::path target = dir / "plan.md", temp = dir / ".plan.md.hold.tmp";
  testing::write_file(target, "old");
  // A crashed writer's leftover, longer than the new text: truncated, then renamed.
  testing::write_file(temp, "leftover from a crash, longer than the text");
  ASSERT_TRUE(write_file_atomic_via(target, temp, "new", 0640));
  EXPECT_EQ(testing::read_file(target), "new");
  // Opening an existing file ignores the mode argument, so 0640 comes from the fchmod before the
  // rename.
  EXPECT_EQ(testing::mode_of(target), 0640u);
  EXPECT_FALSE(fs::exists(temp));
  // A link in the temporary's place is not written through.
  const fs::path victim = testing::tree() / "victim";
  testing::write_file(victim, "untouched");
  fs::create_symlink(victim, temp);
  auto r = write_file_atomic_via(target, temp, "newer", 0600);
  ASSERT_FALSE(r);
  // O_NOFOLLOW makes the open itself fail with ELOOP, before any byte is written or the target is
  // touched.
  EXPECT_EQ(r.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(testing::read_file(victim), "untouched");
  EXPECT_EQ(testing::read_file(target), "new");
}

TEST(AtomicFile, NewFileIsWrittenOnceAndNeverReplacesAnother) {
  fs::path target = testing::tree() / "marker.json";
  ASSERT_TRUE(write_new_file(target, "first"));
  EXPECT_EQ(testing::read_file(target), "first");
  auto again = write_new_file(target, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(testing::read_file(target), "first");
  // A missing directory is not created: the caller publishes into a place it made.
  EXPECT_FALSE(write_new_file(testing::tree() / "missing/marker.json", "x"));
}

TEST(AtomicFile, ConcurrentThreadsNeverCollide) {
  fs::path target = testing::tree() / "shared.json";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is shared by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Thread 0 writes only 'a', thread 7 only 'h', so the first byte read back tells whose
      // content must fill the file.
      std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i)
        if (!write_file_atomic(target, body)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::string got = testing::read_file(target);
  ASSERT_EQ(got.size(), 4096u);
  // Whole content of one writer, never a mix.
  EXPECT_EQ(got, std::string(4096, got[0]));
}

}  // namespace
}  // namespace jiv::atomic_file
