#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/agent_lock.h"
#include "graph/store/graph_store.h"
#include "graph/store/lock_queue.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"

namespace lq = jiv::lock_queue;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LockQueue, TicketNamesAndPids) {
  EXPECT_EQ(lq::ticket_name(5, 42, 3), "00000000000000000005-0000042-0003");
  EXPECT_EQ(lq::ticket_name(5, 42, 3).size(), 33u);
  EXPECT_EQ(lq::ticket_pid("00000000000000000005-0000042-0003"), std::optional<std::uint64_t>(42));
  EXPECT_EQ(lq::ticket_pid("1-+7-0"), std::optional<std::uint64_t>(7));
  EXPECT_FALSE(lq::ticket_pid("junk"));
  EXPECT_FALSE(lq::ticket_pid("1--2"));
  EXPECT_FALSE(lq::ticket_pid("1-99999999999999999999999-2"));
  EXPECT_TRUE(lq::is_ticket_name("1-2-3"));
  EXPECT_FALSE(lq::is_ticket_name("notes.txt"));
}

TEST(LockQueue, HeadSkipsDeadTicketsAndStrayFiles) {
  fs::path lock = jiv::testing::tree() / "store.lock";
  auto mine = lq::register_ticket(lock);
  ASSERT_TRUE(mine);
  fs::path dir = lq::queue_dir(lock);
  // An older ticket of a process that is gone, and a file that is no ticket at all.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  fs::path dead = dir / lq::ticket_name(1, static_cast<std::uint64_t>(gone), 0);
  jiv::testing::write_file(dead, "{\"pid\":1,\"start\":null}");
  jiv::testing::write_file(dir / "0-README", "not a ticket");
  EXPECT_TRUE(lq::am_head(*mine));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(dir / "0-README"));  // never deleted, never waited for
  // An older live ticket (this process, another start time check passes) comes first.
  fs::path older = dir / lq::ticket_name(2, static_cast<std::uint64_t>(getpid()), 0);
  jiv::testing::write_file(older, "{\"pid\":1}");
  EXPECT_FALSE(lq::am_head(*mine));
  EXPECT_EQ(lq::head_pid(lock), std::optional<std::uint64_t>(getpid()));
}

TEST(AgentLock, PidIsGone) {
  auto live = jiv::process_proof::process_start_time(static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(live);
  std::optional<std::int64_t> start = static_cast<std::int64_t>(*live);
  EXPECT_FALSE(jiv::agent_lock::pid_is_gone(static_cast<std::uint64_t>(getpid()), start));
  // A start a second off is the boot-time clock's jitter; past the shared tolerance it is another process.
  const auto tol = static_cast<std::int64_t>(jiv::process_proof::kStartTimeToleranceMicros);
  EXPECT_FALSE(jiv::agent_lock::pid_is_gone(static_cast<std::uint64_t>(getpid()), *start + 1'000'000));
  EXPECT_TRUE(jiv::agent_lock::pid_is_gone(static_cast<std::uint64_t>(getpid()), *start + tol + 1));
  EXPECT_TRUE(jiv::agent_lock::pid_is_gone(0, std::nullopt));
  EXPECT_TRUE(jiv::agent_lock::pid_is_gone(2147483648ULL, std::nullopt));
}

TEST(BoundedLock, ReleaseEmptiesTheFileAndDropsTheTicket) {
  fs::path store = jiv::testing::tree() / "a" / "store.db";
  fs::path lock;
  {
    auto l = jiv::graph_store::BoundedLock::acquire(store, 0ms);
    ASSERT_OK(l);
    lock = l->lock_path();
    EXPECT_EQ(lock.filename(), "store.db.lock");
    EXPECT_NE(jiv::testing::read_file(lock).find("\"acquired_at\":"), std::string::npos);
  }
  EXPECT_EQ(jiv::testing::read_file(lock), "");
  EXPECT_TRUE(fs::is_empty(lq::queue_dir(lock)));
}

TEST(BoundedLock, UnstampedSummaryNamesTheOldestTicket) {
  fs::path lock = jiv::testing::tree() / "s.lock";
  EXPECT_EQ(jiv::graph_store::unstamped_summary(lock), "no holder recorded in the lock file");
  jiv::testing::write_file(lq::queue_dir(lock) / lq::ticket_name(1, static_cast<std::uint64_t>(getpid()), 0), "");
  EXPECT_EQ(jiv::graph_store::unstamped_summary(lock),
            "no holder recorded in the lock file; oldest queued ticket is pid " + std::to_string(getpid()));
}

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
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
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
         fs::remove_all(t / "a/db");
         fs::create_directories(t / "a/db");
       },
       "a/db"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
    EXPECT_TRUE(held_elsewhere(want));
    EXPECT_NE(jiv::testing::read_file(want).find("\"pid\":" + std::to_string(getpid())), std::string::npos);
    EXPECT_TRUE(fs::is_directory(lq::queue_dir(want)));
  }
}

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

TEST(LockQueue, TheAcquireViewMakesTheQueueReadyAndSeesItChange) {
  fs::path t = jiv::testing::tree();
  // Missing: made owner-only, and nobody waits in it.
  fs::path fresh = t / "fresh.lock";
  std::error_code ec;
  {
    lq::QueueView view(fresh, ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(view.none_waiting());
    EXPECT_EQ(fs::status(lq::queue_dir(fresh)).permissions() & fs::perms::all, fs::perms::owner_all);
    // A ticket that arrives between two looks is seen by the second.
    auto ticket = lq::register_ticket(fresh);
    ASSERT_TRUE(ticket);
    EXPECT_FALSE(view.none_waiting());
    fs::remove(*ticket);
    EXPECT_TRUE(view.none_waiting());
  }
  // Left wide in the state root by an older version: narrowed; a live ticket in
  // it waits.
  fs::path wide = fs::path(jiv::env::var("JIV_STATE_DIR").value_or("")) / "wide.lock";
  fs::create_directories(lq::queue_dir(wide));
  fs::permissions(lq::queue_dir(wide), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  jiv::testing::write_file(lq::queue_dir(wide) / lq::ticket_name(1, static_cast<std::uint64_t>(getpid()), 0), "");
  {
    lq::QueueView view(wide, ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(view.none_waiting());
    EXPECT_EQ(fs::status(lq::queue_dir(wide)).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // A file where the queue belongs: no queue can be made.
  fs::path blocked = t / "blocked.lock";
  jiv::testing::write_file(lq::queue_dir(blocked), "x");
  lq::QueueView view(blocked, ec);
  EXPECT_TRUE(ec);
}
