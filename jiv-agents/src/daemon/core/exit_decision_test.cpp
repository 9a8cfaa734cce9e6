#include "daemon/core/exit_decision.h"

#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::daemon {
namespace {

// A second cause that arrives while the first is still journaling its exit loses
// at once, and nobody can see the exit decided before its reason is there: the
// main thread that reads the reason the moment the exit is decided would
// otherwise journal an empty one, and a lost socket would read as clean.
TEST(ExitDecision, ACauseArrivingWhileTheFirstJournalsLosesAndTheReasonIsThereWithTheDecision) {
  ExitDecision exit;
  std::vector<std::string> journaled;
  bool second_won = true;
  bool decided_while_journaling = true;
  std::string reason_while_journaling = "unread";
  bool first = exit.decide("socket-lost", [&] {
    journaled.push_back("socket-lost");
    decided_while_journaling = exit.decided();
    reason_while_journaling = exit.reason();
    // The stop signal, handled on another thread meanwhile.
    std::thread sigterm([&] { second_won = exit.decide("sigterm", [&] { journaled.push_back("sigterm"); }); });
    sigterm.join();
  });
  EXPECT_TRUE(first);
  EXPECT_FALSE(second_won);
  EXPECT_FALSE(decided_while_journaling);
  EXPECT_EQ(reason_while_journaling, "");
  EXPECT_TRUE(exit.decided());
  EXPECT_EQ(exit.reason(), "socket-lost");
  EXPECT_EQ(journaled, std::vector<std::string>{"socket-lost"});
  EXPECT_FALSE(exit.decide("idle"));
  EXPECT_EQ(exit.reason(), "socket-lost");
}

// Every cause at once, with the main thread waiting: one wins, only its journal
// lines are written, and what the waiter reads is the winner's reason whole.
TEST(ExitDecision, CausesAtOnceLeaveOneReasonWhichTheWaiterReads) {
  const std::vector<std::string> causes = {"sigterm", "socket-lost", "idle", "drift"};
  for (int round = 0; round < 200; ++round) {
    ExitDecision exit;
    std::mutex mu;
    std::vector<std::string> journaled;
    std::vector<std::string> winners;
    std::string waited;
    std::latch start(static_cast<std::ptrdiff_t>(causes.size() + 1));
    std::thread waiter([&] {
      start.arrive_and_wait();
      exit.wait();
      waited = exit.reason();
    });
    std::vector<std::thread> threads;
    for (const auto& c : causes)
      threads.emplace_back([&, c] {
        start.arrive_and_wait();
        if (exit.decide(c, [&] {
              std::lock_guard<std::mutex> lock(mu);
              journaled.push_back(c);
            })) {
          std::lock_guard<std::mutex> lock(mu);
          winners.push_back(c);
        }
      });
    for (auto& t : threads) t.join();
    waiter.join();
    ASSERT_EQ(winners.size(), 1u) << "round " << round;
    EXPECT_EQ(journaled, winners) << "round " << round;
    EXPECT_EQ(waited, winners[0]) << "round " << round;
    EXPECT_EQ(exit.reason(), winners[0]) << "round " << round;
  }
}

}  // namespace
}  // namespace jiv::daemon
