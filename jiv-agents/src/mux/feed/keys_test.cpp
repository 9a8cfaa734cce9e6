/*
 * Drives `feed_keys` with the raw bytes a terminal sends and checks the overlay and the callbacks
 * that fired. A rig holds a small window of three events and logs each callback as a word in
 * `done`, so a test can assert both what happened and in what order. State carries over from one
 * read to the next within a test.
 */
#include "mux/feed/keys.h"

#include <gtest/gtest.h>

using namespace jiv::client::feed_view;

namespace {

// The callbacks capture `this`, so a rig must stay where it was built. `follow_selection` is left
// unset, which also covers moves without that callback.
struct FeedKeysRig {
  FeedOverlay o = open_overlay(nullptr, 0, std::nullopt);
  Instant now = Instant{} + std::chrono::hours(1);
  std::vector<std::string> done;
  bool detail = false;
  FeedKeysIo io;
  FeedKeysRig() {
    io.close = [this] { done.push_back("close"); };
    io.open_detail = [this](std::size_t i) { done.push_back("detail " + std::to_string(i)); };
    io.save_order = [this](const std::string& w) { done.push_back("order " + w); };
    io.detail_open = [this] { return detail; };
    io.detail_key = [this](const jiv::client::input_folds::ModalKey&) { done.push_back("to detail"); };
    // Two owners: "team" header, event 1; "o" header, events 0 and 2.
    for (const char* owner : {"o", "", "o"}) {
      FeedItem e;
      e.ts = "2027-01-01T00:00:0" + std::to_string(o.window.items.size()) + "Z";
      e.kind = *owner ? "node_created" : "team_granted";
      if (*owner) e.owner = owner;
      e.title = "title";
      o.window.items.push_back(e);
    }
    o.window.at_head = false;
  }
  void keys(std::string_view bytes) { feed_keys(o, bytes, 20, now, io); }
};

TEST(FeedKeys, EnterAppliesTheTypedQueryAtOnce) {
  FeedKeysRig r;
  r.keys("/");
  EXPECT_TRUE(r.o.typing);
  r.keys("ab");
  EXPECT_EQ(r.o.edited_at, r.now);
  r.keys("\x7f");
  r.keys("\r");
  EXPECT_FALSE(r.o.typing);
  EXPECT_FALSE(r.o.edited_at);
  EXPECT_EQ(r.o.query, "a");
  EXPECT_TRUE(std::holds_alternative<jiv::search_query::Parsed>(r.o.parsed));
  EXPECT_EQ(r.o.pending, PageReq::latest());
  // Esc in the query line empties it.
  r.keys("/x");
  r.keys("\x1b");
  EXPECT_EQ(r.o.query, "");
  EXPECT_TRUE(r.done.empty()) << "Esc while typing does not close the panel";
}

TEST(FeedKeys, MovesSkipHeadersAndTheOpenDetailTakesTheKeysFirst) {
  FeedKeysRig r;
  const auto slots = display_slots(r.o.window.items, false);
  ASSERT_EQ(slots.size(), 5u);  // team, 1, o, 2, 0
  r.o.sel = 1;
  // From event 1 in slot 1, Down passes the "o" header in slot 2 and lands on 3.
  r.keys("\x1b[B");
  EXPECT_EQ(r.o.sel, 3u);
  // Two keys in one read: the first reaches slot 4, the second finds nothing below.
  r.keys("\x1b[B\x1b[B");
  EXPECT_EQ(r.o.sel, 4u);
  // Slots 3 and 1, then no move, as only the "team" header is above.
  r.keys("\x1b[A\x1b[A\x1b[A");
  EXPECT_EQ(r.o.sel, 1u);
  r.keys("\r");
  EXPECT_EQ(r.done, std::vector<std::string>{"detail 1"});
  r.detail = true;
  r.keys("e");
  EXPECT_EQ(r.done.back(), "to detail");
  r.detail = false;
  r.keys("e");
  EXPECT_EQ(r.done.back(), "close");
}

TEST(FeedKeys, OrderHelpAndTheNewestPage) {
  FeedKeysRig r;
  r.keys("o");
  EXPECT_TRUE(r.o.recent);
  EXPECT_EQ(r.done, std::vector<std::string>{"order recent"});
  r.keys("?");
  EXPECT_TRUE(r.o.help);
  r.keys("oe");
  EXPECT_TRUE(r.o.recent) << "the help swallows every key";
  r.keys("?");
  EXPECT_FALSE(r.o.help);
  // Away from the head, "g" reloads the newest page at the next pass.
  r.o.pending.reset();
  r.keys("g");
  EXPECT_EQ(r.o.pending, PageReq::latest());
  EXPECT_TRUE(r.o.force);
  r.o.window.at_head = true;
  r.o.window.unseen = 4;
  r.o.pending.reset();
  r.o.sel = 2;
  r.keys("g");
  EXPECT_FALSE(r.o.pending);
  EXPECT_EQ(r.o.window.unseen, 0u);
  // In recent order there are no headers, so the first event is slot 0.
  EXPECT_EQ(r.o.sel, 0u);
  r.keys("\x1b[C\x1b[C");
  EXPECT_EQ(r.o.hscroll, 2u);
  // The third Left stops at 0 instead of wrapping the unsigned offset.
  r.keys("\x1b[D\x1b[D\x1b[D");
  EXPECT_EQ(r.o.hscroll, 0u);
}

}  // namespace
