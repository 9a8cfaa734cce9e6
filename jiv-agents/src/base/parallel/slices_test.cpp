#include "base/parallel/slices.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel/kept_threads.h"

namespace slices = jiv::slices;

TEST(InSlices, EveryIndexOnceAndFewRowsOnTheCallingThread) {
  struct Case {
    size_t n;
    size_t split_from;
  };
  const Case cases[] = {{0, slices::kSplitFrom},
                        {1, slices::kSplitFrom},
                        {slices::kSplitFrom - 1, slices::kSplitFrom},
                        {slices::kSplitFrom, slices::kSplitFrom},
                        {3 * slices::kSplitFrom + 7, slices::kSplitFrom},
                        {slices::kLightSplitFrom + 1, slices::kLightSplitFrom},
                        {5, 2},
                        {2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", split from " << c.split_from);
    std::vector<std::atomic<int>> seen(c.n);
    std::mutex mu;
    std::vector<std::thread::id> threads;
    slices::in_slices(
        c.n,
        [&](size_t b, size_t e) {
          ASSERT_LE(b, e);
          ASSERT_LE(e, c.n);
          for (size_t i = b; i < e; ++i) seen[i].fetch_add(1);
          std::lock_guard<std::mutex> g(mu);
          threads.push_back(std::this_thread::get_id());
        },
        c.split_from);
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << "index " << i;
    if (c.n < c.split_from) {
      ASSERT_EQ(threads.size(), 1u);
      EXPECT_EQ(threads[0], std::this_thread::get_id());
    }
  }
}

// A few pieces of heavy work, no more than the threads, each get a slice (and
// a thread) of their own.
TEST(InSlices, FewPiecesEachASliceOfTheirOwn) {
  const size_t most = std::min<size_t>(slices::kMostThreads, std::max(1u, std::thread::hardware_concurrency()));
  for (size_t n = 2; n <= most; ++n) {
    std::mutex mu;
    std::vector<std::pair<size_t, size_t>> calls;
    slices::in_slices(
        n,
        [&](size_t b, size_t e) {
          std::lock_guard<std::mutex> g(mu);
          calls.emplace_back(b, e);
        },
        2);
    std::sort(calls.begin(), calls.end());
    ASSERT_EQ(calls.size(), n);
    for (size_t k = 0; k < n; ++k) EXPECT_EQ(calls[k], std::make_pair(k, k + 1));
  }
}

// A pass is worked by the threads the process keeps when they are free, and
// by threads of its own when they are not (a pass inside another, or beside
// one): every index once either way.
TEST(InSlices, EveryIndexOnceWhenTheKeptThreadsAreBusy) {
  constexpr size_t kRows = 3 * slices::kSplitFrom + 5;
  auto pass = [](std::vector<std::atomic<int>>& seen) {
    slices::in_slices(seen.size(), [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) seen[i].fetch_add(1);
    });
  };
  auto once_each = [](const std::vector<std::atomic<int>>& seen) {
    return std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& s) { return s.load() == 1; });
  };
  std::vector<std::atomic<int>> alone(kRows);
  pass(alone);
  EXPECT_TRUE(once_each(alone));
  // Passes inside the items of a kept-thread pass, and inside the slices of another.
  std::vector<std::vector<std::atomic<int>>> inner(4);
  for (auto& v : inner) v = std::vector<std::atomic<int>>(kRows);
  slices::in_turns(inner.size(), [&](size_t k) { pass(inner[k]); });
  for (size_t k = 0; k < inner.size(); ++k) EXPECT_TRUE(once_each(inner[k])) << "in turns, item " << k;
  std::vector<std::vector<std::atomic<int>>> nested(8);
  for (auto& v : nested) v = std::vector<std::atomic<int>>(kRows);
  slices::in_slices(
      nested.size(),
      [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k) pass(nested[k]);
      },
      2);
  for (size_t k = 0; k < nested.size(); ++k) ASSERT_TRUE(once_each(nested[k])) << "in slices, row " << k;
}

TEST(BesideTask, RunsOnceWhereAsked) {
  struct Case {
    const char* what;
    bool threaded;
    bool wait;
    int runs;     // once the task is out of scope
    bool beside;  // ran on another thread
  };
  const Case cases[] = {
      {"threaded, waited for", true, true, 1, true},
      {"threaded, left to its scope", true, false, 1, true},
      {"here, at the wait", false, true, 1, false},
      {"here, never waited for", false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> runs{0};
    std::thread::id ran_on;
    {
      slices::BesideTask task(
          [&] {
            ran_on = std::this_thread::get_id();
            runs.fetch_add(1);
          },
          c.threaded);
      if (c.wait) {
        task.wait();
        EXPECT_EQ(runs.load(), 1);
        task.wait();  // a second wait runs nothing more
      }
    }
    EXPECT_EQ(runs.load(), c.runs);
    if (c.runs > 0) {
      EXPECT_EQ(ran_on != std::this_thread::get_id(), c.beside);
    }
  }
}
