/*
 * Checks the feed panel's text without painting: a hand-filled overlay goes through panel_lines
 * and status_line, and only the text of the returned lines is compared, not their styling.
 */
#include "mux/feed/panel.h"

#include <gtest/gtest.h>

using namespace jiv::client::feed_view;

namespace {

std::vector<std::string> panel_texts(const FeedOverlay& o, bool focused, std::size_t width, std::size_t rows) {
  std::vector<std::string> out;
  for (const auto& l : panel_lines(o, focused, width, rows)) out.push_back(l.text);
  return out;
}

TEST(FeedPanelLines, HeaderStatusAndTheVisibleSlots) {
  FeedOverlay o = open_overlay(nullptr, 0, std::nullopt);
  o.recent = true;
  for (const char* kind : {"node_created", "pr_created"}) {
    FeedItem e;
    // The minute comes from the number of events already loaded, 12:30 then 12:31, so the expected
    // rows show that the later event is listed first.
    e.ts = "2027-01-01T12:3" + std::to_string(o.window.items.size()) + ":00Z";
    e.kind = kind;
    e.title = "title \x1b[31m of " + std::string(kind);
    o.window.items.push_back(e);
  }
  o.window.unseen = 3;
  EXPECT_EQ(panel_texts(o, false, 60, 10),
            (std::vector<std::string>{" activity feed", " 2 events \u00b7 3 newer (g)",
                                      " 12:31 node_shipped title \x1b[31m of pr_created",
                                      " 12:30 node_created title \x1b[31m of node_created"}));
  // The error shows in place of the count, and the rows stop at the panel's height.
  o.error = FeedError{FeedError::Kind::NonZero, "no stderr"};
  // Three rows leave one for slots after header and status; a scroll of 1 skips 12:31, so 12:30
  // fills it.
  o.scroll = 1;
  EXPECT_EQ(panel_texts(o, true, 60, 3),
            (std::vector<std::string>{" FEED FOCUSED \u00b7 order: recent", " feed exited non-zero: no stderr",
                                      " 12:30 node_created title \x1b[31m of node_created"}));
  o.error.reset();
  o.typing = true;
  o.query = "kind:";
  EXPECT_EQ(status_line(o), "/kind:\u258f 2 events \u00b7 3 newer (g)");
}

}  // namespace
