#include "base/parallel/kept_threads.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace slices = jiv::slices;

// Counts how often each item of a pass ran; every count must be one.
struct Tally {
  explicit Tally(size_t n) : runs(n) {}
  std::vector<std::atomic<int>> runs;
  std::function<void(size_t)> item() {
    return [this](size_t i) { runs[i].fetch_add(1); };
  }
  bool each_once() const {
    return std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& r) { return r.load() == 1; });
  }
};

TEST(InTurns, EveryItemOnceAndNestedOrSidewaysPassesRunHere) {
  for (size_t n : {0, 1, 2, 7, 64}) {
    SCOPED_TRACE(n);
    Tally t(n);
    slices::in_turns(n, t.item());
    EXPECT_TRUE(t.each_once());
  }
  // A pass asked for inside an item, while its own pass holds the threads.
  Tally outer(8);
  std::vector<Tally> inner;
  for (int i = 0; i < 8; ++i) inner.emplace_back(5);
  slices::in_turns(8, [&](size_t i) {
    slices::in_turns(5, inner[i].item());
    outer.runs[i].fetch_add(1);
  });
  EXPECT_TRUE(outer.each_once());
  for (const auto& t : inner) EXPECT_TRUE(t.each_once());
  // Passes from several threads at once: each finishes with its own items.
  std::vector<Tally> side;
  for (int i = 0; i < 4; ++i) side.emplace_back(200);
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        Tally t(16);
        slices::in_turns(16, t.item());
        if (!t.each_once()) side[c].runs[0].fetch_add(100);
      }
      for (size_t i = 0; i < 200; ++i) side[c].runs[i].fetch_add(1);
    });
  for (auto& t : callers) t.join();
  for (const auto& t : side) EXPECT_TRUE(t.each_once());
}

// A forked child has none of the kept threads: its passes are run by it alone,
// never handed to threads that are not there.
TEST(InTurns, AForkedChildRunsItsPassesItself) {
  Tally warm(4);
  slices::in_turns(4, warm.item());  // the threads are started
  ASSERT_TRUE(warm.each_once());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool all = true;
    for (int round = 0; round < 20; ++round) {
      Tally t(9);
      slices::in_turns(9, t.item());
      all = all && t.each_once();
    }
    ::_exit(all ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
