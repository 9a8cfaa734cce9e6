#include "mux/rows/reader.h"

#include <gtest/gtest.h>

namespace jiv::agents_view {
namespace reader_test {

constexpr uint64_t kNow = 1'767'225'600;

FileRead doc(int64_t stamp, std::string bytes) { return FileRead{FileStamp{stamp, 0, 1}, std::move(bytes)}; }
FileRead same(int64_t stamp) { return FileRead{FileStamp{stamp, 0, 1}, std::nullopt}; }
FileRead none() { return FileRead{}; }

std::vector<std::string> names(const std::vector<RegistryAgent>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

TEST(ReaderTick, FirstCycleWithNothingIsAnEmptyCompleteSet) {
  ReaderState s;
  auto first = s.tick(none(), none(), {}, kNow);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  EXPECT_TRUE(s.registry_fresh && s.roster_fresh);
  EXPECT_FALSE(s.tick(none(), none(), {}, kNow));
}

TEST(ReaderTick, AdoptsChangesKeepsGoodRowsAndDropsADeletedRegistry) {
  ReaderState s;
  auto first = s.tick(doc(1, R"({"agents":[{"name":"b"},{"name":"a"}]})"), none(), {}, kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(names(*first), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(s.tick(same(1), none(), {}, kNow));
  // A changed stamp without bytes leaves the held document: nothing new.
  EXPECT_FALSE(s.tick(same(2), none(), {}, kNow));
  EXPECT_EQ(s.registry_stamp, (FileStamp{1, 0, 1}));
  // A document that does not parse keeps the last good rows, still complete.
  EXPECT_FALSE(s.tick(doc(3, "{broken"), none(), {}, kNow));
  EXPECT_TRUE(s.registry_fresh);
  EXPECT_EQ(s.registry_stamp, (FileStamp{3, 0, 1}));
  auto gone = s.tick(none(), none(), {}, kNow);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  EXPECT_TRUE(s.registry_fresh);
  EXPECT_FALSE(s.registry_doc);
}

TEST(ReaderTick, ABrokenDocumentAfterAnEmptyOneIsIncomplete) {
  ReaderState s;
  ASSERT_TRUE(s.tick(doc(1, R"({"agents":[]})"), none(), {}, kNow));
  auto broken = s.tick(doc(2, "{broken"), none(), {}, kNow);
  ASSERT_TRUE(broken);  // same rows, but the set is no longer complete
  EXPECT_FALSE(s.registry_fresh);
  EXPECT_FALSE(s.published_complete);
}

TEST(ReaderTick, RowsFollowTheClockAndTheRosters) {
  ReaderState s;
  std::string registry =
      R"({"agents":[{"name":"a","status":"busy","liveness":"dead","liveness_measured_at":"2026-01-01T00:00:00Z"}]})";
  auto first =
      s.tick(doc(1, registry), doc(1, R"({"workers":{"x":{"sessionId":"1a2b3c4d-1","name":"ext"}}})"), {}, kNow);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].liveness, Liveness::Dead);
  // The same inputs 121 seconds on: the measurement is stale, so the row changed.
  auto later = s.tick(same(1), same(1), {}, kNow + 121);
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)[0].liveness, Liveness::Alive);

  auto with_account =
      s.tick(same(1), same(1), {{"work", doc(5, R"([{"sessionId":"feedbeef-1","name":"w"}])")}}, kNow + 121);
  ASSERT_TRUE(with_account);
  ASSERT_EQ(with_account->size(), 3u);
  EXPECT_EQ((*with_account)[2].name, "w");
  EXPECT_EQ((*with_account)[2].account, "work");
  // The account's roster stops parsing: its workers stay, its new stamp is adopted.
  EXPECT_FALSE(s.tick(same(1), same(1), {{"work", doc(6, "{broken")}}, kNow + 121));
  EXPECT_EQ(s.isolated["work"].stamp, (FileStamp{6, 0, 1}));
  // The account's roster file is gone: its workers are dropped.
  auto dropped = s.tick(same(1), same(1), {{"work", none()}}, kNow + 121);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->size(), 2u);
}

}  // namespace reader_test
}  // namespace jiv::agents_view
