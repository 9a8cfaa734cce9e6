// The board reader's memory across cycles: what it publishes, when it stays
// silent, how failures age the cards to stale and how a good read clears that.

#include "board/backlog_view/reader_state.h"

#include <gtest/gtest.h>

namespace jiv::backlog_view {
namespace {

using proto::CardState;

// Two ready cards, of which only `a` carries a pull request number. Whole boards made from this
// text are expected as b, a, so the card order is not the order of the entries.
const std::string kTwo =
    R"({"entries":[{"id":"a","status":"ready","project":"web","pr_number":7},{"id":"b","status":"ready","project":"api"}]})";
// The same two cards without the pull request number, plus `c`, which names no project. The third
// card is how the tests tell that this text was taken in, and the missing project lets `c` show
// under a scope that names one.
const std::string kThree =
    R"({"entries":[{"id":"a","status":"ready","project":"web"},{"id":"b","status":"ready","project":"api"},{"id":"c","status":"ready"}]})";

std::vector<std::string> ids(const Board& b) {
  std::vector<std::string> out;
  for (const auto& c : b.cards) out.push_back(c.id);
  return out;
}

// The first board equals `Board{}` and must still come out, so the state has to tell "nothing
// published yet" from "published an empty board". From the second cycle on, an equal board gives
// nothing.
TEST(ReaderState, StartsEmptyWithItsScope) {
  auto st = ReaderState::with_scope(BoardScope{false, {"web"}});
  EXPECT_EQ(st.scope(), (BoardScope{false, {"web"}}));
  EXPECT_EQ(st.failures(), 0u);
  auto first = st.tick(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << "the first cycle always publishes, even an empty board";
  EXPECT_EQ(*first, Board{});
  EXPECT_FALSE(st.tick(std::nullopt, std::nullopt, std::nullopt)) << "nothing changed since";
}

// `tick` takes the snapshot's version, its text when one was read, and the claim overlay when a
// sweep answered. It returns a board only when that differs from the last one published.
TEST(ReaderState, TheSameVersionTwiceDerivesAndPublishesOnce) {
  auto st = ReaderState::with_scope(BoardScope{});
  auto b = st.tick(Version{1, 1}, kTwo, std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(ids(*b), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(b->pr_map, (std::map<std::string, std::uint64_t>{{"a", 7}}));
  EXPECT_FALSE(b->stale);
  // The text differs here while the version stays {1, 1}, so a reader that looked at the text
  // alone would publish three cards. The same text under {1, 2} is then accepted.
  EXPECT_FALSE(st.tick(Version{1, 1}, kThree, std::nullopt)) << "an unchanged version takes in no new text";
  auto next = st.tick(Version{1, 2}, kThree, std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->cards.size(), 3u);
}

TEST(ReaderState, TheScopeFiltersEveryDerivation) {
  auto st = ReaderState::with_scope(BoardScope{false, {"web"}});
  auto b = st.tick(Version{1, 1}, kThree, std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(ids(*b), (std::vector<std::string>{"a", "c"})) << "the named project and the unscoped card";
}

// These later ticks bring no text, so each new board has to be derived again from the snapshot
// held since the first tick.
TEST(ReaderState, ANewOverlayRederivesAndIsPublished) {
  auto st = ReaderState::with_scope(BoardScope{});
  ASSERT_TRUE(st.tick(Version{1, 1}, kTwo, std::nullopt));
  // The claim's key is the card's id, so only `a` turns InFlight and `b` stays Ready.
  auto claimed = st.tick(Version{1, 1}, std::nullopt, LiveClaims{{"a", "s1"}});
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->cards.size(), 2u);
  for (const auto& c : claimed->cards) EXPECT_EQ(c.state, c.id == "a" ? CardState::InFlight : CardState::Ready) << c.id;
  EXPECT_FALSE(st.tick(Version{1, 1}, std::nullopt, LiveClaims{{"a", "s1"}})) << "the same overlay again";
  // An empty overlay is an answer, a sweep that found no live claims, and it releases `a`. A
  // missing overlay would mean that no sweep answered.
  auto released = st.tick(Version{1, 1}, std::nullopt, LiveClaims{});
  ASSERT_TRUE(released);
  for (const auto& c : released->cards) EXPECT_EQ(c.state, CardState::Ready) << c.id;
  // Ticks without a text under an unchanged version are normal and must not age the cards.
  EXPECT_EQ(st.failures(), 0u);
}

// A version that moves while no text arrives counts as a failed read. Versions {1, 2} and {1, 3}
// bring the count to 2 in silence, and {1, 4} makes it 3, which sets the stale flag and so
// publishes.
TEST(ReaderState, ThreeFailedReadsMarkTheLastGoodCardsStaleOnceAndAGoodReadClearsIt) {
  auto st = ReaderState::with_scope(BoardScope{});
  const LiveClaims none;
  ASSERT_TRUE(st.tick(Version{1, 1}, kTwo, none));
  EXPECT_FALSE(st.tick(Version{1, 2}, std::nullopt, none));
  EXPECT_FALSE(st.tick(Version{1, 3}, std::nullopt, none));
  EXPECT_EQ(st.failures(), 2u);
  auto stale = st.tick(Version{1, 4}, std::nullopt, none);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->stale);
  EXPECT_EQ(ids(*stale), (std::vector<std::string>{"b", "a"})) << "the last good cards stay";
  // A fourth failure leaves the board equal to the stale one already published, so there is
  // nothing new to send.
  EXPECT_FALSE(st.tick(Version{1, 5}, std::nullopt, none)) << "stale is published once";
  // One good read is enough: it replaces the cards, clears the flag and sets the count back to 0.
  auto back = st.tick(Version{1, 6}, kThree, none);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->stale);
  EXPECT_EQ(back->cards.size(), 3u);
  EXPECT_EQ(st.failures(), 0u);
}

// Here a text does arrive but cannot be derived. The cards stay as they were, while the pull
// request map follows the new text and goes from {a: 7} to empty, and that difference alone causes
// the publication.
TEST(ReaderState, AFailedDerivationKeepsThePublishedCardsAndCounts) {
  auto st = ReaderState::with_scope(BoardScope{});
  const LiveClaims none;
  ASSERT_TRUE(st.tick(Version{1, 1}, kTwo, none));
  auto kept = st.tick(Version{1, 2}, std::string("not json"), none);
  ASSERT_TRUE(kept) << "the text's PR map is gone, which is news";
  EXPECT_EQ(ids(*kept), (std::vector<std::string>{"b", "a"})) << "the published cards stand";
  EXPECT_TRUE(kept->pr_map.empty());
  EXPECT_FALSE(kept->stale);
  EXPECT_EQ(st.failures(), 1u);
  // The version is unchanged and no text comes, so the held "not json" is derived again and fails
  // again. The count reaches 2 and the board is the same, hence silence.
  EXPECT_FALSE(st.tick(Version{1, 2}, std::nullopt, none)) << "reusing a failed derivation counts again";
  // The third failure in a row reaches the stale limit, although the version never moved after the
  // bad text.
  auto stale = st.tick(Version{1, 2}, std::nullopt, none);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->stale);
  EXPECT_EQ(ids(*stale), (std::vector<std::string>{"b", "a"}));
}

// The text is valid JSON, but its "nodes" is a number and not an array, so the derivation fails.
// With no earlier cards to keep, the first publication is an empty board and the failure still
// counts.
TEST(ReaderState, AFailedFirstDerivationPublishesEmptyLists) {
  auto st = ReaderState::with_scope(BoardScope{});
  auto b = st.tick(Version{1, 1}, std::string("{\"nodes\":3}"), std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->cards.empty());
  EXPECT_EQ(st.failures(), 1u);
}

// Without any overlay every card stays Ready. The second tick is missing one as well, and that
// must neither change the board nor count as a failure.
TEST(ReaderState, NoOverlayBeforeTheFirstSweepIsNoChangeAndNoClaims) {
  auto st = ReaderState::with_scope(BoardScope{});
  auto b = st.tick(Version{1, 1}, kTwo, std::nullopt);
  ASSERT_TRUE(b);
  for (const auto& c : b->cards) EXPECT_EQ(c.state, CardState::Ready);
  EXPECT_FALSE(st.tick(Version{1, 1}, std::nullopt, std::nullopt)) << "a derivation again, with the same outcome";
  EXPECT_EQ(st.failures(), 0u);
}

// A missing version means there is no snapshot, which is different from a failed read: the cards
// and the map go at once, the change is published and the count stays 0.
TEST(ReaderState, LosingTheVersionDropsTheSnapshotAndItsMaps) {
  auto st = ReaderState::with_scope(BoardScope{});
  ASSERT_TRUE(st.tick(Version{1, 1}, kTwo, std::nullopt));
  auto gone = st.tick(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->cards.empty());
  EXPECT_TRUE(gone->pr_map.empty());
  EXPECT_EQ(st.failures(), 0u);
  // If this text were taken in, two cards would appear and the tick would publish. The board stays
  // empty and equal to the last one, so it is silent.
  auto text_only = st.tick(std::nullopt, kTwo, std::nullopt);
  EXPECT_FALSE(text_only) << "a text without a version is not taken in when no version is held";
}

}  // namespace
}  // namespace jiv::backlog_view
