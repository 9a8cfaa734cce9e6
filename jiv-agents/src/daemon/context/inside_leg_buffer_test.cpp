#include "daemon/context/inside_leg_buffer.h"

#include <gtest/gtest.h>

#include "base/time_text/testing/fixed_clock.h"

namespace jiv::daemon {
namespace {

using Kind = InsideLegBuffer::Insert;
using time_text::testing::FixedClock;

state::InsideLegReport report(uint64_t seq) {
  state::InsideLegReport r;
  r.seq = seq;
  r.received_at = "2026-01-01T00:00:00Z";
  return r;
}

TEST(InsideLegBuffer, OnlyAHigherSeqReplacesAParkedReport) {
  FixedClock clock(time_text::Clock::time_point{} + std::chrono::hours(500000));
  InsideLegBuffer b;
  struct Case {
    uint64_t seq;
    Kind kind;
    uint64_t parked_seq;
  } cases[] = {{3, Kind::inserted, 0}, {2, Kind::stale, 3}, {3, Kind::stale, 3}, {4, Kind::inserted, 0}};
  for (const auto& c : cases) {
    auto r = b.insert("s1", report(c.seq));
    EXPECT_EQ(r.kind, c.kind) << c.seq;
    EXPECT_EQ(r.parked_seq, c.parked_seq) << c.seq;
  }
  auto taken = b.take("s1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->seq, 4u);
  EXPECT_FALSE(b.take("s1"));  // a take removes the entry
}

TEST(InsideLegBuffer, FullRefusesNewSessionsButKeepsReplacingParkedOnes) {
  FixedClock clock(time_text::Clock::time_point{} + std::chrono::hours(500000));
  InsideLegBuffer b;
  for (size_t i = 0; i < InsideLegBuffer::kCapacity; ++i)
    ASSERT_EQ(b.insert("s" + std::to_string(i), report(1)).kind, Kind::inserted);
  EXPECT_EQ(b.insert("another", report(1)).kind, Kind::full);
  EXPECT_EQ(b.insert("s7", report(2)).kind, Kind::inserted);
  EXPECT_EQ(b.size(), InsideLegBuffer::kCapacity);
}

// Sessions that never get a row must not hold the buffer full for good: once
// their reports have outlived the time to live, a new session takes a slot.
TEST(InsideLegBuffer, ExpiredReportsFreeTheirSlots) {
  FixedClock clock(time_text::Clock::time_point{} + std::chrono::hours(500000));
  InsideLegBuffer b;
  for (size_t i = 0; i < InsideLegBuffer::kCapacity - 1; ++i)
    ASSERT_EQ(b.insert("old" + std::to_string(i), report(1)).kind, Kind::inserted);
  clock.advance(InsideLegBuffer::kTimeToLive / 2);
  ASSERT_EQ(b.insert("young", report(1)).kind, Kind::inserted);
  EXPECT_EQ(b.insert("late", report(1)).kind, Kind::full);  // nothing has expired yet

  clock.advance(InsideLegBuffer::kTimeToLive / 2 + std::chrono::seconds(1));
  EXPECT_EQ(b.insert("late", report(1)).kind, Kind::inserted);
  EXPECT_EQ(b.size(), 2u);  // the expired ones went, the younger one stayed
  EXPECT_TRUE(b.take("young"));
  EXPECT_FALSE(b.take("old0"));
}

TEST(InsideLegBuffer, ExpiredEntriesAreNeitherFlushedNorStale) {
  FixedClock clock(time_text::Clock::time_point{} + std::chrono::hours(500000));
  InsideLegBuffer b;
  ASSERT_EQ(b.insert("s", report(9)).kind, Kind::inserted);
  ASSERT_EQ(b.insert("t", report(9)).kind, Kind::inserted);
  clock.advance(InsideLegBuffer::kTimeToLive + std::chrono::seconds(1));
  EXPECT_FALSE(b.take("s"));
  // A lower seq after expiry is a new report, not a stale one.
  EXPECT_EQ(b.insert("t", report(2)).kind, Kind::inserted);
}

TEST(InsideLegBuffer, UnusableBufferRefusesAndFindsNothing) {
  InsideLegBuffer b;
  ASSERT_EQ(b.insert("s", report(1)).kind, Kind::inserted);
  b.mark_unusable();
  EXPECT_EQ(b.insert("t", report(1)).kind, Kind::unavailable);
  EXPECT_FALSE(b.take("s"));
}

}  // namespace
}  // namespace jiv::daemon
