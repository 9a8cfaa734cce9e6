/*
 * Runs byte strings through `filter_mode_sync` and checks both what it keeps and whether it
 * reports a drop.
 */
#include "mux/client/mode_sync.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::mux_client {
namespace {

TEST(MuxClientModeSync, OnlyTheKnownModeFormsPass) {
  struct Case {
    std::string in, kept;
    bool dropped;
  };
  // A dropped sequence costs only the bytes up to the next ESC, so the mode form behind the OSC 52
  // string still passes. Empty input counts as nothing dropped, because the filter's loop never
  // runs.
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
