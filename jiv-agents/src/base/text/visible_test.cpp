/*
 * Checks `visible_controls` in both line feed modes, comparing whole strings so that kept bytes
 * are tested along with escaped ones.
 */
#include "base/text/visible.h"

#include <string>

#include <gtest/gtest.h>

using jiv::text::LineFeeds;
using jiv::text::visible_controls;

TEST(VisibleControls, EscapesEveryControlAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case gives its length, since a plain literal would end at the NUL. The CSI case is
  // split into two literals because `\x9b2` would be read as one hex escape.
  const Case cases[] = {
      {"plain name-1", "plain name-1"},
      {"", ""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},  // other UTF-8 untouched
      {"back\\slash \\x1b", "back\\slash \\x1b"},                // backslashes kept as they are
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},                // window title
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},                      // clear screen
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\x9b2J"},                    // C1 CSI
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},  // U+00A0 is not a control
      {"lone\x9b", "lone\x9b"},          // ill-formed bytes kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(visible_controls(c.in), c.out);
  }
}

// `Keep` spares only the line feed: in `\r\n` the CR is still escaped.
TEST(VisibleControls, MessagesMayKeepTheirLineFeeds) {
  EXPECT_EQ(visible_controls("one\ntwo\x1b[1m\n", LineFeeds::Keep), "one\ntwo\\x1b[1m\n");
  EXPECT_EQ(visible_controls("one\ntwo", LineFeeds::Escape), "one\\ntwo");
  EXPECT_EQ(visible_controls("a\r\n", LineFeeds::Keep), "a\\r\n");
}
