/*
 * Checks the exclusive file lock through both ways in, by path and by an already open descriptor.
 * The contention tests keep a first lock held while a second open of the same file tries and is
 * told busy, then release it and expect the next try to succeed. A path that cannot be opened must
 * give a different kind of error.
 */
#include "os/file_lock/file_lock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

using namespace std::chrono_literals;
namespace fl = jiv::file_lock;

TEST(FileLock, SecondHolderWaitsThenTimesOutWhileFirstHolds) {
  auto path = jiv::testing::tree() / "locks/x.lock";
  auto first = fl::lock_exclusive(path, 0ms);
  ASSERT_OK(first);
  // flock is per open file description, so a child process sees real contention.
  pid_t pid = fork();
  if (pid == 0) {
    auto second = fl::lock_exclusive(path, 50ms);
    // A failed check in the child would not reach the parent's test run, so the verdict travels as
    // the exit status.
    _exit(!second && second.error().kind == fl::LockError::Kind::busy ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  first->release();
  EXPECT_TRUE(fl::lock_exclusive(path, 0ms));
}

TEST(FileLock, UnopenablePathIsAnIoError) {
  auto blocker = jiv::testing::tree() / "file";
  jiv::testing::write_file(blocker, "x");
  // A regular file stands where a directory is needed, so the open itself fails.
  auto r = fl::lock_exclusive(blocker / "x.lock", 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, fl::LockError::Kind::io);
}

TEST(FileLock, ADescriptorTheCallerOpenedIsLockedOnceOrClosed) {
  auto path = jiv::testing::tree() / "d.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  auto first = fl::try_lock_descriptor(fd, path);
  ASSERT_OK(first);
  EXPECT_EQ(first->fd(), fd);
  // flock is per open file description: a second open of the same file contends.
  int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  auto second = fl::try_lock_descriptor(other, path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, fl::LockError::Kind::busy);
  // Probed before the next open, which may be given the same number again.
  EXPECT_EQ(::fcntl(other, F_GETFD), -1);  // not taken: closed
  first->release();
  int third = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(fl::try_lock_descriptor(third, path));
}
