/*
 * Writes tombstones with a supplied clock and reads the file back, so ages are exact and no test
 * depends on the current time. The last test forks a child to hold the lock, which makes it last
 * as long as the writer's full lock wait.
 */
#include "registry/cleanup/rm_tombstone.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace jiv::rm_tombstone {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tree;
using testing::write_file;

Result<void, std::string> tomb(const fs::path& home, const std::string& sid, int64_t now) {
  return record_at(home, "codex", sid, "", "w1", "/work", "interactive", now);
}

TEST(RmTombstone, FirstRecordWritesOneCompactElement) {
  ASSERT_OK(tomb(tree(), "s-1", 1000));
  EXPECT_EQ(
      read_file(tombstones_path(tree())),
      R"([{"harness":"codex","session_id":"s-1","short":"","name":"w1","cwd":"/work","host_mode":"interactive","removed_at":1000}])");
  // The lock file beside it is the owner's alone.
  EXPECT_EQ(testing::mode_of(tree() / "rm_tombstones.json.lock") & 0777, 0600u);
}

TEST(RmTombstone, ABlankSessionWritesNothing) {
  ASSERT_OK(tomb(tree(), "  ", 1000));
  EXPECT_FALSE(fs::exists(tombstones_path(tree())));
}

// With `now` at 200000 the oldest stamp kept is 113600, an age of exactly 86400; 113599 is
// dropped. Stamps that are not integers in the signed 64-bit range are dropped whatever their age.
TEST(RmTombstone, RetentionOnTheNextWrite) {
  const int64_t now = 200000;
  struct Case {
    const char* name;
    Json removed_at;
    bool kept;
  };
  const Case cases[] = {
      {"exactly a day old", now - 86400, true},
      {"a second older", now - 86401, false},
      {"in the future", now + 500, true},
      {"a float", 199999.0, false},
      {"a text", "199999", false},
      {"missing", nullptr, false},
      {"past int64", Json(uint64_t{18446744073709551615ull}), false},
  };
  for (const auto& c : cases) {
    fs::path home = tree() / c.name;
    Json old = {{"session_id", "old"}, {"extra", {1, 2}}};
    // A null in the table means the key is left out altogether, not written as null.
    if (!c.removed_at.is_null()) old["removed_at"] = c.removed_at;
    write_file(tombstones_path(home), Json::array({old}).dump());
    ASSERT_OK(tomb(home, "new", now));
    auto arr = Json::parse(read_file(tombstones_path(home)));
    // The new element is always there, so a dropped old one leaves a size of 1.
    ASSERT_EQ(arr.size(), c.kept ? 2u : 1u) << c.name;
    // A kept element is carried whole, keys of other writers included.
    if (c.kept) {
      EXPECT_EQ(arr[0], old) << c.name;
    }
    EXPECT_EQ(arr.back()["session_id"], "new") << c.name;
  }
}

// The old object is discarded rather than wrapped or reported, leaving just the new element.
TEST(RmTombstone, AFileThatIsNotAnArrayIsReplaced) {
  write_file(tombstones_path(tree()), R"({"session_id":"x"})");
  ASSERT_OK(tomb(tree(), "s-1", 5));
  EXPECT_EQ(Json::parse(read_file(tombstones_path(tree()))).size(), 1u);
}

TEST(RmTombstone, AHeldLockIsAFailureNotAWaitForever) {
  // Another process holds the lock; the writer gives up after its bounded wait.
  fs::path lock = tree() / "rm_tombstones.json.lock";
  // The pipe tells the parent when the child has the lock; without it the writer could get there
  // first and succeed.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    char c = 'x';
    (void)!::write(fds[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // Blocks until the child has made its `flock` call and written the byte.
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  // The result is judged only after the child is killed and reaped: a failing ASSERT returns at
  // once and would leave the child paused with the lock held.
  auto r = tomb(tree(), "s-1", 10);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("state io error: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(tombstones_path(tree())));
}

}  // namespace
}  // namespace jiv::rm_tombstone
