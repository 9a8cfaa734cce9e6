/*
 * Checks the lock that guards a graph store: who may take it, what it leaves behind and which file
 * it sits on. Taking it means holding a flock on a .lock file, writing the holder's pid and time
 * into that file, and respecting the tickets in a queue directory belonging to it. The tests
 * acquire with a wait of 0ms, so a lock that cannot be had at once fails instead of blocking the
 * run. The later tests change links and directories between two acquisitions, because the lock
 * path has to be worked out anew each time.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/lock/lock_queue.h"
#include "graph/store/graph_store.h"

namespace lq = jiv::lock_queue;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BoundedLock, ReleaseEmptiesTheFileAndDropsTheTicket) {
  fs::path store = jiv::testing::tree() / "a" / "store.db";
  fs::path lock;
  {
    auto l = jiv::graph_store::BoundedLock::acquire(store, 0ms);
    ASSERT_OK(l);
    lock = l->lock_path();
    // A store called store.db gets its own name plus .lock. A store called graph.db is locked
    // through graph.json.lock instead, as the tests further down expect.
    EXPECT_EQ(lock.filename(), "store.db.lock");
    EXPECT_NE(jiv::testing::read_file(lock).find("\"acquired_at\":"), std::string::npos);
  }
  EXPECT_EQ(jiv::testing::read_file(lock), "");
  EXPECT_TRUE(fs::is_empty(lq::queue_dir(lock)));
}

TEST(BoundedLock, UnstampedSummaryNamesTheOldestTicket) {
  fs::path lock = jiv::testing::tree() / "s.lock";
  EXPECT_EQ(jiv::graph_store::unstamped_summary(lock), "no holder recorded in the lock file");
  // The ticket carries the pid of this process, so it belongs to a process that is alive.
  jiv::testing::write_file(lq::queue_dir(lock) / lq::ticket_name(1, static_cast<std::uint64_t>(getpid()), 0), "");
  EXPECT_EQ(jiv::graph_store::unstamped_summary(lock),
            "no holder recorded in the lock file; oldest queued ticket is pid " + std::to_string(getpid()));
}

// Nobody holds the flock here, yet the attempt is refused as busy because a ticket is waiting.
// Otherwise newcomers could keep overtaking a waiter. With the ticket removed, the same call
// succeeds.
TEST(BoundedLock, FreeLockIsNotTakenPastAQueuedWaiter) {
  fs::path store = jiv::testing::tree() / "q" / "store.db";
  fs::path lock = jiv::graph_store::graph_lock_path(store);
  fs::path waiter = lq::queue_dir(lock) / lq::ticket_name(1, static_cast<std::uint64_t>(getpid()), 0);
  jiv::testing::write_file(waiter, "{\"pid\":1}");
  auto l = jiv::graph_store::BoundedLock::acquire(store, 0ms);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, jiv::graph_store::StoreError::Kind::LockBusy);
  fs::remove(waiter);
  auto free = jiv::graph_store::BoundedLock::acquire(store, 0ms);
  ASSERT_OK(free);
  EXPECT_TRUE(fs::is_empty(lq::queue_dir(lock)));  // taken without a ticket of its own
}

namespace {

// True when `path` is flock-held by another open of it: the file the lock really sits on.
bool held_elsewhere(const fs::path& path) {
  // A flock belongs to the open file description, so this second open conflicts with a lock held
  // by the same process. Without O_CREAT a missing file gives false and is not created.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // errno is read before close can change it, and only EWOULDBLOCK counts as held. If the probe
  // did get the lock, close releases it.
  bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

}  // namespace

TEST(BoundedLock, LandsOnTheFileItsPathNamesNowAfterTheDirectoryChanged) {
  // Each case takes the lock once through `link/db/graph.db` (link -> a), changes
  // the places under the path, and takes it again: the lock must sit on the file
  // the path leads to now, as a writer that never took it before would find it.
  struct Case {
    const char* name;
    std::function<void(const fs::path& t)> change;
    const char* lock_dir;  // relative to the case's tree, where the lock file must be
  };
  const std::vector<Case> cases = {
      {"the link repointed to another root",
       [](const fs::path& t) {
         fs::create_directories(t / "b/db");
         fs::remove(t / "link");
         fs::create_directory_symlink(t / "b", t / "link");
       },
       "b/db"},
      {"the directory moved away and the link following it",
       [](const fs::path& t) {
         fs::create_directories(t / "c");
         // The old lock file moves along with its directory, so the path changes while the file
         // stays the same.
         fs::rename(t / "a/db", t / "c/db");
         fs::remove(t / "link");
         fs::create_directory_symlink(t / "c", t / "link");
       },
       "c/db"},
      {"the directory replaced by a link to another one",
       [](const fs::path& t) {
         fs::create_directories(t / "elsewhere");
         fs::rename(t / "a/db", t / "a/db-old");
         fs::create_directory_symlink(t / "elsewhere", t / "a/db");
       },
       "elsewhere"},
      {"the directory removed and made again",
       [](const fs::path& t) {
         // This deletes the lock file too. A lock taken on a descriptor kept from before would sit
         // on a file that no path leads to, and another process would not see it.
         fs::remove_all(t / "a/db");
         fs::create_directories(t / "a/db");
       },
       "a/db"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected paths are compared with resolved ones, so links above the test tree have to be
    // resolved first.
    fs::path t = fs::canonical(jiv::testing::tree()) / ("case" + std::to_string(n++));
    fs::create_directories(t / "a/db");
    fs::create_directory_symlink(t / "a", t / "link");
    fs::path store = t / "link/db/graph.db";
    {
      auto first = jiv::graph_store::BoundedLock::acquire(store, 0ms);
      ASSERT_OK(first);
      EXPECT_EQ(first->lock_path(), t / "a/db/graph.json.lock");
    }
    c.change(t);
    fs::path want = t / c.lock_dir / "graph.json.lock";
    EXPECT_EQ(jiv::graph_store::graph_lock_path(store), want);
    auto again = jiv::graph_store::BoundedLock::acquire(store, 0ms);
    ASSERT_OK(again);
    EXPECT_EQ(again->lock_path(), want);
    // A matching lock_path only proves the name; opening that path again proves that the lock is
    // on the file found there.
    EXPECT_TRUE(held_elsewhere(want));
    EXPECT_NE(jiv::testing::read_file(want).find("\"pid\":" + std::to_string(getpid())), std::string::npos);
    EXPECT_TRUE(fs::is_directory(lq::queue_dir(want)));
  }
}

// Here graph.json itself becomes a link. Two stores sharing one target must exclude each other, so
// the lock goes beside the target and not beside the link, even though an earlier acquisition used
// the other place.
TEST(BoundedLock, AnAnchorMadeALinkLocksBesideItsTarget) {
  fs::path t = fs::canonical(jiv::testing::tree());
  fs::create_directories(t / "db");
  fs::path store = t / "db/graph.db";
  { ASSERT_OK(jiv::graph_store::BoundedLock::acquire(store, 0ms)); }
  jiv::testing::write_file(t / "other/graph.json", "{}");
  fs::create_symlink(t / "other/graph.json", t / "db/graph.json");
  auto l = jiv::graph_store::BoundedLock::acquire(store, 0ms);
  ASSERT_OK(l);
  EXPECT_EQ(l->lock_path(), t / "other/graph.json.lock");
  EXPECT_TRUE(held_elsewhere(t / "other/graph.json.lock"));
}
