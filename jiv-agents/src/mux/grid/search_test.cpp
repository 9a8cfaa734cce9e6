/*
 * Feeds raw terminal bytes into small panes and checks match scanning, search stepping, command
 * blocks, links and wrap regions. Panes are built as rows by columns, so the size and the number
 * of line feeds decide how much has scrolled into the history, and the expected numbers follow
 * from both. Search position, view offset and selected block live in the pane, so within a test
 * the order of the calls matters: moving one step changes what the later ones must return.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/grid/pane.h"

namespace jiv::vt {
namespace {

using Cells = std::vector<std::pair<uint16_t, uint16_t>>;

// A pane whose shell ran `n` commands, each printing `lines` lines.
void run_commands(Pane& p, int n, int lines) {
  for (int i = 0; i < n; ++i) {
    // The literal is split before "cmd" because a hex escape takes every hex digit after it:
    // joined, the 'c' would become part of the escape. The OSC 133 marks run A (prompt), B
    // (command), C (output), D (finished).
    p.feed("\x1b]133;A\x07$ \x1b]133;B\x07" "cmd" + std::to_string(i) + "\x1b]133;C\x07\r\n");
    for (int k = 0; k < lines; ++k) p.feed("out" + std::to_string(i) + "." + std::to_string(k) + "\r\n");
    // The exit status is the command's index, so a test can tell from the status alone which block
    // it read.
    p.feed("\x1b]133;D;" + std::to_string(i) + "\x07");
  }
}

TEST(PaneSearch, MatchesFoldAsciiCaseOnlyAndNeverOverlap) {
  Pane p(4, 20);
  p.feed("foo Foo fOO\r\naaaa\r\n\xc3\xa9t\xc3\xa9");
  auto foo = p.scan_matches(U"FOO");
  ASSERT_EQ(foo.size(), 3u);
  // A match is line, first column and last column, both inclusive: "Foo" fills columns 4 to 6.
  EXPECT_EQ(foo[1], (SearchState::Match{0, 4, 6}));
  // "aaaa" gives columns 0-1 and 2-3; overlapping matches would make three.
  EXPECT_EQ(p.scan_matches(U"aa").size(), 2u);
  EXPECT_TRUE(p.scan_matches(U"\u00C9T").empty()) << "no case folding beyond ASCII";
  EXPECT_EQ(p.scan_matches(U"\u00E9t\u00E9").size(), 1u);

  Pane wrap(3, 10);
  // Seven x and "hel" fill the ten columns, so "lo" starts the next row; the literal is split at
  // that edge.
  wrap.feed("xxxxxxxhel" "lo");
  EXPECT_TRUE(wrap.scan_matches(U"hello").empty()) << "a word broken by a wrap is not found";
}

TEST(PaneSearch, ScrollbackLinesAreSearchedInOrderWithTheirColumns) {
  Pane p(3, 30);
  for (int i = 0; i < 20; ++i) p.feed("row " + std::to_string(i) + " Needle here\r\n");
  // The colour sequences take up no cells, so "needle" still starts at column 7, after "colour ".
  p.feed("\x1b[31mcolour needle\x1b[0m");
  auto m = p.scan_matches(U"needle");
  ASSERT_EQ(m.size(), 21u);
  EXPECT_EQ(m.front(), (SearchState::Match{0, 6, 11}));
  EXPECT_EQ(m[10], (SearchState::Match{10, 7, 12}));
  EXPECT_EQ(m.back(), (SearchState::Match{20, 7, 12}));
  // A query with a space reaches into the trimmed end of a line.
  EXPECT_EQ(p.scan_matches(U"here  ").size(), 20u);
}

TEST(PaneSearch, OpenAndStepStopAtTheEnds) {
  Pane p(3, 30);
  for (int i = 0; i < 10; ++i) p.feed("hit " + std::to_string(i) + "\r\n");
  // History 8 lines; the top screen line is absolute 8 ("hit 8").
  EXPECT_EQ(p.search_open("hit"), (std::pair<uint32_t, uint32_t>{10, 9}));
  EXPECT_EQ(p.display_offset(), 0u) << "the match is on the live screen";
  // The pair is the number of matches and the current one, counted from 1. A step past the last
  // stays there and does not wrap.
  EXPECT_EQ(p.search_step(true), (std::pair<uint32_t, uint32_t>{10, 10}));
  EXPECT_EQ(p.search_step(true), (std::pair<uint32_t, uint32_t>{10, 10}));
  // Nine steps back from match 10 reach the first; the other three check that it holds there.
  for (int i = 0; i < 12; ++i) (void)p.search_step(false);
  EXPECT_EQ(p.search_step(false), (std::pair<uint32_t, uint32_t>{10, 1}));
  EXPECT_EQ(p.display_offset(), 8u) << "the first match is scrolled to the top";
  EXPECT_EQ(p.frame().cells[0].flags & proto::cell_flags::selected, proto::cell_flags::selected);
  EXPECT_EQ(p.search_open("nothing"), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_FALSE(p.search_step(true));
  EXPECT_EQ(p.search_open(""), (std::pair<uint32_t, uint32_t>{0, 0}));

  Pane low(5, 20);
  low.feed("a\r\nb\r\nc\r\nd\r\nmark");
  EXPECT_EQ(low.search_open("mark"), (std::pair<uint32_t, uint32_t>{1, 1})) << "all matches lower: the last";
}

TEST(PaneBlocks, JumpSelectAndRead) {
  Pane none(3, 20);
  EXPECT_EQ(none.block_jump(false).kind, JumpOutcome::Kind::NoBlocks);
  EXPECT_FALSE(none.block_select(false));
  none.feed("plain\r\noutput");
  auto implicit = none.read_block(proto::BlockSel{});
  ASSERT_TRUE(implicit);
  // Without marks the whole output reads as one block, rows joined by a bare "\n"; marked blocks
  // below keep the "\r\n" that was fed.
  EXPECT_EQ(implicit->first, "plain\noutput");
  EXPECT_EQ(implicit->second, (BlockMeta{std::nullopt, std::nullopt, true, false, true}));

  Pane p(4, 20);
  p.feed("\x1b]133;A\x07$ ");
  EXPECT_FALSE(p.read_block(proto::BlockSel{})) << "marks seen, no block";
  Pane running(3, 20);
  running.feed("\x1b]133;C\x07busy");
  EXPECT_FALSE(running.block_select(true)) << "the open block takes no part";
  run_commands(p, 3, 5);
  // A fourth block with no D mark stays open. The six lines after it push its start above the
  // four-row screen, so the first jump up has somewhere to go.
  p.feed("\x1b]133;A\x07$ \x1b]133;C\x07running\r\n");
  for (int k = 0; k < 6; ++k) p.feed("more\r\n");
  // Only finished blocks are counted here; the open one is still reachable as seq 3.
  ASSERT_EQ(p.blocks().size(), 3u);

  auto up = p.block_jump(false);
  EXPECT_EQ(up.kind, JumpOutcome::Kind::Jumped);
  EXPECT_EQ(up.seq, 3u) << "from the live screen, the open block";
  EXPECT_EQ(p.block_jump(false).seq, 2u);
  EXPECT_EQ(p.block_jump(false).seq, 1u);
  EXPECT_EQ(p.block_jump(false).seq, 0u);
  EXPECT_EQ(p.block_jump(false).seq, 0u) << "up from the oldest stays";
  EXPECT_EQ(p.block_jump(true).seq, 1u);
  p.scroll_to_bottom();
  EXPECT_EQ(p.block_jump(true).kind, JumpOutcome::Kind::AtBottom);

  // Selection starts at 2 where jumping started at 3, since it passes over the open block.
  EXPECT_EQ(p.block_select(false), 2u) << "the first selection is the newest";
  EXPECT_EQ(p.block_select(false), 1u);
  EXPECT_EQ(p.block_select(false), 0u);
  EXPECT_EQ(p.block_select(false), 0u);
  EXPECT_EQ(p.block_select(true), 1u);
  EXPECT_EQ(p.block_select(true), 2u);
  EXPECT_EQ(p.block_select(true), 2u);

  // The default selector reads the newest block, here the open one, although block 2 is selected
  // at this point.
  auto last = p.read_block(proto::BlockSel{});
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->first.starts_with("running\r\nmore\r\n"));
  EXPECT_EQ(last->second, (BlockMeta{3, std::nullopt, false, false, false}));
  auto one = p.read_block(proto::BlockSel{1});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->second, (BlockMeta{1, 1, true, false, false}));
  // The text begins right after the C mark, so it keeps the line end that followed the command.
  EXPECT_EQ(one->first.substr(0, 8), "\r\nout1.0");
  EXPECT_FALSE(p.read_block(proto::BlockSel{9}));
}

TEST(PaneLinks, TextLinksFollowWrappedLinesAndTheOpenabilityTest) {
  Pane p(4, 12);
  p.feed("go https://ex.am/path ok");
  // Asked from the second row, the lookup must walk back over the wrap: columns 3-11 of row 0 and
  // 0-8 of row 1 make the 18 cells.
  auto span = p.link_span(1, 1, "/");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->target, "https://ex.am/path");
  EXPECT_EQ(span->cells.size(), 18u);
  EXPECT_EQ(span->cells.front(), (std::pair<uint16_t, uint16_t>{0, 3}));
  EXPECT_EQ(span->cells.back(), (std::pair<uint16_t, uint16_t>{1, 8}));
  EXPECT_FALSE(p.link_span(1, 10, "/"));

  Pane o(3, 40);
  o.feed("\x1b]8;id=a;file:///etc/passwd\x07https://looks.fine/\x1b]8;;\x07");
  EXPECT_FALSE(o.link_span(0, 3, "/")) << "the hyperlink decides, and its target is not openable";

  Pane wide(3, 20);
  wide.feed("\xe4\xb8\xad@agent-one");
  EXPECT_FALSE(wide.link_span(0, 1, "/")) << "the right half of a wide character";
  auto handle = wide.link_span(0, 5, "/");
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->target, "jiv-handle:agent-one");
  // The wide character fills columns 0 and 1, so the handle's "@" sits at column 2; the target
  // leaves the "@" out.
  EXPECT_EQ(handle->cells.front(), (std::pair<uint16_t, uint16_t>{0, 2}));

  Pane mail(3, 60);
  mail.feed("@lead \xc2\xb7 jvmail-0123456789ab \xc2\xb7 done");
  auto id = mail.link_span(0, 12, "/");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->target, "jiv-message:jvmail-0123456789ab");
  auto who = mail.link_span(0, 2, "/");
  ASSERT_TRUE(who);
  // On this line, with a message id beside it, the same "@name" form gives a sender target, not
  // the handle target above.
  EXPECT_EQ(who->target, "jiv-sender:lead");

  const auto dir = jiv::testing::tree();
  jiv::testing::write_file(dir / "src/a.cc", "x");
  Pane path(3, 40);
  path.feed("error in src/a.cc:4: bad");
  auto file = path.link_span(0, 10, dir);
  ASSERT_TRUE(file);
  // The expected target is the canonical absolute path with the line number kept and the second
  // colon dropped.
  EXPECT_EQ(file->target, "jiv-file:" + std::filesystem::canonical(dir / "src/a.cc").string() + ":4");
}

TEST(PaneLinks, WrapRegionsStopAtTheLimit) {
  Pane p(4, 1000);
  // 4000 characters fill the four rows exactly, so every row belongs to one wrapped line.
  p.feed(std::string(4000, 'x'));
  // 4096 / 1000 + 2 = 6 steps in each direction; four lines fit.
  EXPECT_EQ(p.wrap_region(1), (WrapRegion{0, 3, false, false}));
}

}  // namespace
}  // namespace jiv::vt
