#include "daemon/lane_provider/screen.h"

#include <gtest/gtest.h>

namespace jiv::screen {
namespace {

TEST(TerminalGrid, ZeroSizeBecomesOneByOne) {
  TerminalGrid g(0, 0);
  EXPECT_EQ(g.rows(), 1);
  EXPECT_EQ(g.cols(), 1);
  g.feed("xyz");
  // One cell holds the last character written; the grid never grows.
  EXPECT_EQ(g.snapshot().text.size(), 1u);
}

TEST(TerminalGrid, TextIsTheVisibleRowsTrimmed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"third row only", "\x1b[3;1Hrow3", "\n\nrow3"},
      {"trailing blanks cut", "ab   \r\ncd  ", "ab\ncd"},
      {"trailing empty rows dropped", "top\r\n\r\n\r\n", "top"},
      {"double width leaves a blank",
       "\xe6\xbc\xa2"
       "a",
       "\xe6\xbc\xa2 a"},
      {"combining mark left out", "e\xcc\x81x", "ex"},
      {"overwritten by cursor moves", "hello\rj", "jello"},
      {"cleared screen", "junk\x1b[2J\x1b[Hclean", "clean"},
  };
  for (const auto& c : cases) {
    auto g = TerminalGrid::with_default_size();
    g.feed(c.bytes);
    EXPECT_EQ(g.snapshot().text, c.text) << c.name;
  }
}

TEST(TerminalGrid, LongOutputScrollsOffTheTop) {
  auto g = TerminalGrid::with_default_size();
  std::string out;
  for (int i = 0; i < 30; ++i) out += "line" + std::to_string(i) + "\r\n";
  g.feed(out);
  auto text = g.snapshot().text;
  EXPECT_EQ(text.find("line5\n"), std::string::npos);
  EXPECT_EQ(text.rfind("line7\n", 0), 0u) << text;
  EXPECT_NE(text.find("line29"), std::string::npos);
}

TEST(TerminalGrid, CursorIsReported) {
  auto g = TerminalGrid::with_default_size();
  g.feed("ab\r\ncde");
  auto s = g.snapshot();
  EXPECT_EQ(s.cursor_row, 1u);
  EXPECT_EQ(s.cursor_col, 3u);
}

TEST(TerminalGrid, SnapshotLeavesTheGridUnchanged) {
  auto g = TerminalGrid::with_default_size();
  g.feed("\x1b]0;t\x07hi");
  auto a = g.snapshot();
  auto b = g.snapshot();
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.title, std::optional<std::string>("t"));
}

TEST(OscCapture, TitleAndProgress) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> title;
    std::optional<std::string> progress;
  };
  const std::string big(5000, 'x');
  const Case cases[] = {
      {"title with BEL", "\x1b]0;build\x07", "build", std::nullopt},
      {"title with ST", "\x1b]2;x\x1b\\", "x", std::nullopt},
      {"icon name ignored", "\x1b]1;icon\x07", std::nullopt, std::nullopt},
      {"two-digit command ignored", "\x1b]10;x\x07", std::nullopt, std::nullopt},
      {"empty title", "\x1b]0;\x07", "", std::nullopt},
      {"progress", "\x1b]9;4;3\x07", std::nullopt, "4;3"},
      {"progress example", "\x1b]9;4;1;50\x07", std::nullopt, "4;1;50"},
      {"bare progress field", "\x1b]9;4\x07", std::nullopt, "4"},
      {"other OSC 9 ignored", "\x1b]9;1;x\x07", std::nullopt, std::nullopt},
      {"OSC 9 field 40 is not 4", "\x1b]9;40\x07", std::nullopt, std::nullopt},
      {"oversized discarded, previous stays", "\x1b]0;keep\x07\x1b]0;" + big + "\x07", "keep", std::nullopt},
      {"nested start keeps the second", "\x1b]0;a\x1b]2;b\x07", "b", std::nullopt},
      {"not UTF-8 discarded", "\x1b]0;\xff\x07", std::nullopt, std::nullopt},
      {"cut off at the end stays pending", "\x1b]0;half", std::nullopt, std::nullopt},
      {"ESC then other byte abandons", "\x1b]0;a\x1bX\x07", std::nullopt, std::nullopt},
      {"repeated ESC before ]", "\x1b\x1b]0;z\x07", "z", std::nullopt},
      {"last title wins", "\x1b]0;one\x07text\x1b]2;two\x07", "two", std::nullopt},
  };
  for (const auto& c : cases) {
    osc::OscCapture cap;
    cap.feed(c.bytes);
    EXPECT_EQ(cap.title(), c.title) << c.name;
    EXPECT_EQ(cap.progress(), c.progress) << c.name;
  }
}

TEST(OscCapture, ASequenceSplitAcrossFeedsIsRecorded) {
  osc::OscCapture cap;
  cap.feed("\x1b]0;sp");
  EXPECT_EQ(cap.title(), std::nullopt);
  cap.feed("lit\x1b");
  cap.feed("\\");
  EXPECT_EQ(cap.title(), std::optional<std::string>("split"));
}

TEST(OscCapture, ExactlyTheCapFitsAndOneMoreIsDiscarded) {
  osc::OscCapture fits;
  fits.feed("\x1b]0;" + std::string(osc::kOscBufferCap - 2, 'y') + "\x07");
  ASSERT_TRUE(fits.title());
  EXPECT_EQ(fits.title()->size(), osc::kOscBufferCap - 2);
  osc::OscCapture over;
  over.feed("\x1b]0;" + std::string(osc::kOscBufferCap - 1, 'y') + "\x07");
  EXPECT_EQ(over.title(), std::nullopt);
}

}  // namespace
}  // namespace jiv::screen
