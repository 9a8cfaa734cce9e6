#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/lock/agent_lock.h"
#include "graph/lock/lock_queue.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"

namespace lq = jiv::lock_queue;
namespace fs = std::filesystem;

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
