/*
 * Checks Fd on real pipe descriptors, asking the kernel whether a number is still open after
 * moves, reset and release.
 */
#include "os/fd/fd.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace jiv::os_fd {
namespace {

// Tells only that the number is in use, so nothing may be opened between a close and this check,
// or the number could be taken again.
bool open_now(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int fresh() {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[1]);
  return p[0];
}

TEST(Fd, EachDescriptorIsClosedOnceByItsLastHolder) {
  const int a = fresh();
  {
    Fd first(a);
    Fd second(std::move(first));
    EXPECT_FALSE(first.ok());
    Fd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), a);
    EXPECT_TRUE(open_now(a)) << "a move hands the descriptor on without closing it";
  }
  EXPECT_FALSE(open_now(a));
}

TEST(Fd, ResetClosesWhatWasHeldAndReleaseGivesItUpOpen) {
  const int a = fresh();
  const int b = fresh();
  Fd held(a);
  held.reset(b);
  EXPECT_FALSE(open_now(a));
  EXPECT_EQ(held.release(), b);
  EXPECT_FALSE(held.ok());
  EXPECT_TRUE(open_now(b));
  ::close(b);
}

}  // namespace
}  // namespace jiv::os_fd
