/*
 * Feeds typed bytes to the scanner chunk by chunk, and mode replays to the filter, comparing what
 * passes and what is held or dropped. Scanner cases also check the state left after the last chunk
 * and what giving up the chord then yields.
 */
#include "mux/client/input.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::mux_client {
namespace {

TEST(MuxClientScanner, ChunksPassThroughExceptThePrefixAndATrailingEsc) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> sent;  ///< the input of each chunk, in order
    bool detach;
    Scanner::Pending left;
    std::string flushed;  ///< what the chord timer gives up afterwards
  };
  // Literals such as "\x02" "d" are split because a hex escape swallows every hex digit after it:
  // "\x02d" would be the single byte 0x2d. "\x02q" needs no split, as q is no hex digit.
  const std::vector<Case> cases = {
      {"plain", {"echo hi\r"}, {"echo hi\r"}, false, Scanner::Pending::none, ""},
      {"lone esc held", {"\x1b"}, {""}, false, Scanner::Pending::chord, "\x1b"},
      {"esc completed by the next read", {"ab\x1b", "[A"}, {"ab", "\x1b[A"}, false, Scanner::Pending::none, ""},
      {"whole sequence", {"\x1b[A"}, {"\x1b[A"}, false, Scanner::Pending::none, ""},
      {"prefix d detaches, rest dropped", {"x\x02" "dyz"}, {"x"}, true, Scanner::Pending::none, ""},
      {"prefix across reads", {"\x02", "d"}, {"", ""}, true, Scanner::Pending::none, ""},
      {"prefix then another key passes both", {"\x02q"}, {"\x02q"}, false, Scanner::Pending::none, ""},
      {"prefix held at the end", {"a\x02"}, {"a"}, false, Scanner::Pending::prefix, ""},
      {"esc then prefix d", {"\x1b", "\x02" "d"}, {"", "\x1b"}, true, Scanner::Pending::none, ""},
  };
  for (const auto& c : cases) {
    // Held bytes carry over between chunks, so each case needs a fresh scanner.
    Scanner s;
    std::vector<std::string> sent;
    bool detach = false;
    for (const auto& chunk : c.chunks) {
      auto out = s.scan(chunk);
      sent.push_back(out.input);
      detach = detach || out.detach;
    }
    EXPECT_EQ(sent, c.sent) << c.what;
    EXPECT_EQ(detach, c.detach) << c.what;
    // Read before flush_chord, which changes the state.
    EXPECT_EQ(s.pending(), c.left) << c.what;
    EXPECT_EQ(s.flush_chord(), c.flushed) << c.what;
    // Flushing releases a held Esc only; a held prefix key stays pending and yields no bytes.
    EXPECT_EQ(s.pending(), c.left == Scanner::Pending::chord ? Scanner::Pending::none : c.left) << c.what;
  }
}

TEST(MuxClientModeSync, OnlyTheKnownModeFormsPass) {
  struct Case {
    std::string in, kept;
    bool dropped;
  };
  // Recognised sequences survive in order even when their neighbours are dropped, so `kept` can be
  // non-empty while `dropped` is true. A keyboard form without its flags number, or with 2 in
  // place of the final 1, does not pass.
  const std::vector<Case> cases = {
      {"\x1b[?2004h", "\x1b[?2004h", false},
      {"\x1b[?1h\x1b=\x1b[?1004l\x1b[?2004l\x1b>\x1b[?1l", "\x1b[?1h\x1b=\x1b[?1004l\x1b[?2004l\x1b>\x1b[?1l", false},
      {"\x1b[=0;1u\x1b[=31;1u", "\x1b[=0;1u\x1b[=31;1u", false},
      {"\x1b]52;c;eA==\x07\x1b[?2004h", "\x1b[?2004h", true},
      {"\x1b[?1049l", "", true},
      {"\x1b[=;1u\x1b[=1;2u", "", true},
      {"plain text", "", true},
      {"\x1b[?1000h\x1b[?1004h", "\x1b[?1004h", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto got = filter_mode_sync(c.in);
    EXPECT_EQ(got.kept, c.kept) << c.in;
    EXPECT_EQ(got.dropped, c.dropped) << c.in;
  }
}

}  // namespace
}  // namespace jiv::mux_client
