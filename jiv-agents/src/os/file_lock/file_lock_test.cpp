#include "os/file_lock/file_lock.h"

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
  auto r = fl::lock_exclusive(blocker / "x.lock", 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, fl::LockError::Kind::io);
}
