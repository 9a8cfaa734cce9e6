/*
 * Runs the supervisor lock and socket code against real files and sockets in a home directory,
 * checking both the result and what is left on disk. The cases follow the order of
 * `bind_supervisor_socket`: open the lock file, take the lock, probe for an answering peer, clear
 * a stale path, bind, then check modes. Each refusal is pinned by its kind or its message, which
 * tells a running daemon apart from an obstacle. Results holding a `Bound` must stay alive while a
 * test relies on the lock or listener, since destroying them closes both.
 */
#include "daemon/core/lock_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths_daemon.h"
#include "os/file_id/file_id.h"

namespace jiv::daemon {
namespace {

namespace fs = std::filesystem;

// A value from `ensure_root` counts as a failure here, so the root must be ready before a test
// plants anything in it.
paths::AgentsHome home() {
  auto h = paths::AgentsHome::from_env();
  EXPECT_FALSE(paths::ensure_root(h));
  return h;
}

TEST(LockSocket, FlockWorksAndLeavesNoProbe) {
  auto h = home();
  EXPECT_TRUE(flock_self_test(h));
  EXPECT_FALSE(fs::exists(h.path() / ".flock-probe"));
  // The probe's open creates a file but no parent directories, so it fails before any lock is
  // tried and still reports the locking error. Only the prefix is compared, leaving the system's
  // error text free to vary.
  auto missing = paths::AgentsHome::at(testing::tree() / "no/such/home");
  auto r = flock_self_test(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message().rfind(
          "filesystem does not support advisory locking at " + (missing.path() / ".flock-probe").string() + ": ", 0),
      0u);
}

TEST(LockSocket, BindsOnceThenTheNextFindsItServed) {
  auto h = home();
  auto first = bind_supervisor_socket(h);
  ASSERT_OK(first);
  EXPECT_TRUE(paths::is_file_mode_0600(h.supervisor_sock()));
  auto inode = jiv::file_id::inode(h.supervisor_sock());
  ASSERT_TRUE(inode);
  EXPECT_TRUE(socket_inode_matches(h.supervisor_sock(), *inode));
  auto lock_text = testing::read_file(h.supervisor_sock_lock());
  // The start time after the space may be empty when it is unknown, so only the pid prefix and the
  // closing newline are fixed.
  EXPECT_EQ(lock_text.rfind(std::to_string(::getpid()) + " ", 0), 0u);
  EXPECT_EQ(lock_text.back(), '\n');

  // Six tries at the lock, with pauses growing by 25 ms between them.
  std::vector<std::chrono::milliseconds> pauses;
  // An flock belongs to the open file, not the process, so a second open in this same process
  // conflicts with the lock `first` still holds. Recording the pauses instead of sleeping keeps
  // the test fast.
  auto second = bind_supervisor_socket(h, [&](std::chrono::milliseconds d) { pauses.push_back(d); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, DaemonError::Kind::already_serving);
  EXPECT_EQ(second.error().message(), "another daemon is already serving on " + h.supervisor_sock().string());
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(pauses, (std::vector<ms>{ms(25), ms(50), ms(75), ms(100), ms(125)}));
  // An unchanged inode shows that the refusal came before the step that removes the socket path.
  EXPECT_TRUE(socket_inode_matches(h.supervisor_sock(), *inode)) << "the newcomer touched the socket";

  fs::remove(h.supervisor_sock());
  EXPECT_FALSE(socket_inode_matches(h.supervisor_sock(), *inode));
}

TEST(LockSocket, StaleSocketIsReplaced) {
  auto h = home();
  // A socket file with no listener, as a crashed daemon leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct is zeroed and the copy stops one byte short, so the path stays null-terminated.
  std::strncpy(addr.sun_path, h.supervisor_sock().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto b = bind_supervisor_socket(h);
  ASSERT_OK(b);
  // The path now names a listening socket.
  int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The connection completes in the listen backlog without an accept, but `b` must still own the
  // listener.
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(c);
}

TEST(LockSocket, SomethingAnsweringWithoutTheLockCountsAsServed) {
  auto h = home();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, h.supervisor_sock().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 4);
  // Nobody holds the lock here, so it is taken at once and the refusal comes from the connect
  // probe instead.
  auto b = bind_supervisor_socket(h);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, DaemonError::Kind::already_serving);
  ::close(fd);
}

TEST(LockSocket, ADirectoryInTheSocketsPlaceIsNamedNotTakenForADaemon) {
  auto h = home();
  // The child entry matters: removing a stale path would also delete an empty directory, and the
  // bind would then succeed.
  fs::create_directories(h.supervisor_sock() / "kept");
  auto b = bind_supervisor_socket(h);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, DaemonError::Kind::io);
  EXPECT_EQ(b.error().message(), "io: cannot bind " + h.supervisor_sock().string() +
                                     ": a directory is in the way; remove it or move it aside, then start the daemon "
                                     "again");
  EXPECT_TRUE(fs::is_directory(h.supervisor_sock() / "kept"));
  // The lock was released with the failure: once the way is clear the next start binds.
  fs::remove_all(h.supervisor_sock());
  // The temporary result closes its descriptors at the end of this statement, but the socket file
  // stays on disk for the mode check below.
  ASSERT_OK(bind_supervisor_socket(h));
  EXPECT_TRUE(paths::is_file_mode_0600(h.supervisor_sock()));
}

TEST(LockSocket, ADirectoryInTheLockFilesPlaceIsNamed) {
  auto h = home();
  fs::create_directories(h.supervisor_sock_lock());
  auto b = bind_supervisor_socket(h);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "io: " + h.supervisor_sock_lock().string() + ": Is a directory");
  EXPECT_FALSE(fs::exists(h.supervisor_sock()));
}

TEST(LockSocket, AnOpenHomeFailsThePermissionInvariant) {
  auto h = home();
  ::chmod(h.path().c_str(), 0755);
  // The home's mode is checked after bind and listen, so this failure comes from the final checks
  // rather than from opening the lock.
  auto b = bind_supervisor_socket(h);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "socket permission invariant failed: " + h.path().string() + " is not mode 0700");
}

}  // namespace
}  // namespace jiv::daemon
