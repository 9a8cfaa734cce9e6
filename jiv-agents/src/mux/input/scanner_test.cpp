/*
 * Drives a Scanner with literal byte strings and invented clock times, then compares the returned
 * events, and often the state, count or deadline left behind. Tables cover key sequences at one
 * instant and escapes racing the chord timer; separate tests cover the repeat windows, the flushes
 * and pastes. The scanner owns no timer, so tests pass the time into scan() and call the flush
 * methods themselves, as a caller has to. An empty optional in an expected list is a chord that
 * was taken but produced no event, which differs from an empty list.
 */
#include "mux/input/scanner.h"

#include <gtest/gtest.h>

namespace jiv::keys {
namespace {

using namespace std::chrono_literals;
using proto::CommandVariant;
using proto::Dir;

// The epoch of the steady clock. Only differences from it matter, so the tests never sleep and
// give the same result on a slow machine.
const Instant t0{};

Event dir(CommandVariant v, Dir d) { return Event::cmd(proto::Command{v, {proto::Value(d)}}); }
Event tab(uint32_t n) {
  Event e = Event::of(EventKind::SelectTab);
  e.tab = n;
  return e;
}
Event cmd(CommandVariant v) { return Event::cmd(proto::Command{v, {}}); }

using Events = std::vector<MaybeEvent>;

// One read per string, all at t0; the events of every read joined.
Events run(Scanner& s, std::vector<std::string> reads) {
  // No time passes between the reads and no flush is called, so an escape or digits left
  // unfinished stay pending and show in the end state.
  Events out;
  for (const auto& r : reads) {
    auto got = s.scan(r, t0);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

// One row of the table: a string per read, the joined events, and the state after the last read,
// which is Idle unless given.
struct Case {
  const char* name;
  std::vector<std::string> reads;
  Events want;
  Scanner::State end = Scanner::State::Idle;
};

TEST(Scanner, KeySequencesTable) {
  // Some literals are split because a hex escape takes every hex digit after it: "\x02c" would be
  // the single byte 0x2c, a comma, while "\x02" "c" is the prefix and then the letter. "\x02Q"
  // needs no split, as Q is no hex digit.
  const std::vector<Case> cases = {
      {"plain then chord", {"ab\x02" "c"}, {Event::input("ab"), cmd(CommandVariant::NewTab)}},
      {"prefix twice types it", {"\x02\x02"}, {Event::input("\x02")}},
      {"digits end at enter", {"\x02" "12\r"}, {tab(12)}},
      {"digits end at another key", {"\x02" "3x"}, {tab(3), Event::input("x")}},
      {"digits wait for more", {"\x02" "3"}, {}, Scanner::State::Digits},
      {"alt digit", {"\x1b" "5"}, {}, Scanner::State::Digits},
      {"seventh digit types", {"\x02" "1234567"}, {tab(123456), Event::input("7")}},
      {"unbound chord", {"\x02Q"}, {std::nullopt}},
      {"prefix arrow", {"\x02\x1b[A"}, {dir(CommandVariant::FocusDir, Dir::Up)}},
      {"prefix arrow split over reads", {"\x02", "\x1b", "[", "A"}, {dir(CommandVariant::FocusDir, Dir::Up)}},
      {"prefix ctrl+left", {"\x02\x1b[1;5D"}, {dir(CommandVariant::ResizeDir, Dir::Left)}},
      {"prefix shift+right moves the pane",
       {"\x02\x1b[1;2C"},
       {Event::cmd(proto::Command{CommandVariant::MovePane, {proto::Value(), proto::Value(), proto::Value(Dir::Right)}})}},
      {"ctrl+opt+left without prefix", {"\x1b[1;7D"}, {Event::of(EventKind::Selector)}},
      {"arrow without prefix goes to the pane", {"\x1b[A"}, {Event::input("\x1b[A")}},
      {"lone escape waits", {"\x1b"}, {}, Scanner::State::EscPending},
      {"escape then prefix arms it", {"\x1b\x02" "c"}, {Event::input("\x1b"), cmd(CommandVariant::NewTab)}},
      {"paste passes the prefix through",
       {"\x1b[200~hello\x02x\x1b[201~"},
       {Event::input("\x1b[200~hello\x02x\x1b[201~")}},
      {"paste of the issue's bytes", {"\x1b[200~hi\x02" "c\x1b[201~"}, {Event::input("\x1b[200~hi\x02" "c\x1b[201~")}},
      {"paste split in its start",
       {"\x1b[2", "00~a\x02" "b\x1b[201~"},
       {Event::input("\x1b[2"), Event::input("00~a\x02" "b\x1b[201~")}},
      {"paste end split", {"\x1b[200~a\x1b[2", "01~\x02" "c"}, {Event::input("\x1b[200~a\x1b[2"), Event::input("01~"), cmd(CommandVariant::NewTab)}},
      {"prefix then paste", {"\x02\x1b[200~x\x02\x1b[201~"}, {std::nullopt, Event::input("\x1b[200~x\x02\x1b[201~")}},
      {"prefix escape then junk", {"\x02\x1b[Z"}, {std::nullopt}},
      {"digits dropped by escape", {"\x02" "4\x1b" "a"}, {Event::input("a")}},
      {"empty read", {""}, {}},
  };
  for (const auto& c : cases) {
    // A new scanner for each row, since some rows end in Digits or EscPending and would change how
    // the next row is read.
    Scanner s;
    EXPECT_EQ(run(s, c.reads), c.want) << c.name;
    EXPECT_EQ(s.state(), c.end) << c.name;
  }
}

TEST(Scanner, PasteStartSplitLeavesTheCountForTheNextRead) {
  Scanner s;
  EXPECT_EQ(s.scan("\x1b[2", t0), (Events{Event::input("\x1b[2")}));
  EXPECT_EQ(s.state(), Scanner::State::Idle);
  // Three of the six bytes of the paste start are matched. They have already gone to the pane, yet
  // the count outlives the read, so "00~" alone completes the start below.
  EXPECT_EQ(s.count(), 3);
  s.scan("00~", t0);
  EXPECT_EQ(s.state(), Scanner::State::Paste);
}

// Uses the 500 ms window. A press at 0 ms allows the repeat at 300 ms; 900 ms is too late counted
// from either press (500 or 800 ms).
TEST(Scanner, ResizeRepeatsInsideItsWindowOnly) {
  Scanner s;
  const Event left = dir(CommandVariant::ResizeDir, Dir::Left);
  EXPECT_EQ(s.scan("\x02H", t0), (Events{left}));
  EXPECT_EQ(s.scan("H", t0 + 300ms), (Events{left}));
  EXPECT_EQ(s.scan("H", t0 + 900ms), (Events{Event::input("H")})) << "600 ms after the last resize";
  // A key that is not a resize closes the window.
  EXPECT_EQ(s.scan("\x02H", t0 + 1s), (Events{left}));
  // Only 100 ms after the resize, so time has not closed the window: the x did, and the H behind
  // it in the same read is plain text.
  EXPECT_EQ(s.scan("xH", t0 + 1100ms), (Events{Event::input("xH")}));
  // An escape closes it too: a second ctrl+left without the prefix goes to the pane.
  EXPECT_EQ(s.scan("\x02\x1b[1;5D", t0 + 2s), (Events{left}));
  // Also well inside 500 ms. The final byte would name a resize after the prefix, but the leading
  // escape has ended the repeat by then.
  EXPECT_EQ(s.scan("\x1b[1;5D", t0 + 2100ms), (Events{Event::input("\x1b[1;5D")}));
}

TEST(Scanner, HoldWindowRepeatsPaneIds) {
  Scanner s;
  const Event ids = Event::of(EventKind::ShowPaneIds);
  EXPECT_EQ(s.scan("\x02\\", t0), (Events{ids}));
  // Ten presses 100 ms apart run to 1000 ms, past the 750 ms a single window lasts, so this holds
  // only if a repeat extends the window.
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(s.scan("\\", t0 + i * 100ms), (Events{ids})) << i;
  // Exactly 750 ms after the last repeat: the end of the window is not part of it.
  EXPECT_EQ(s.scan("\\", t0 + 1000ms + 750ms), (Events{Event::input("\\")}));
}

// A resize made outside scan() must let the next bare resize key repeat, while another command
// must leave K as text for the pane.
TEST(Scanner, ArmIfRepeatOpensTheWindowForOutsideEvents) {
  Scanner s;
  s.arm_if_repeat(dir(CommandVariant::ResizeDir, Dir::Up), t0);
  EXPECT_EQ(s.scan("K", t0 + 100ms), (Events{dir(CommandVariant::ResizeDir, Dir::Up)}));
  Scanner t;
  t.arm_if_repeat(cmd(CommandVariant::NewTab), t0);
  EXPECT_EQ(t.scan("K", t0 + 100ms), (Events{Event::input("K")}));
}

// Reads at their times, with the caller's chord timer between them: when a
// read comes at or after the scanner's deadline, the flush runs first, as the
// attach loop's timer would have.
struct TimedRead {
  std::string bytes;
  std::chrono::milliseconds at;
};
// Replays reads at their times and plays the caller's timer. Before a read, and once more at the
// end time, it flushes an escape whose deadline has come.
Events run_timed(Scanner& s, const std::vector<TimedRead>& reads, std::chrono::milliseconds end) {
  Events out;
  auto due = [&](std::chrono::milliseconds at) {
    // A deadline equal to the read's time counts as passed. A flush after the prefix returns
    // nothing and adds no event here, whereas empty events from scan() are kept, so a cancelled
    // prefix and an unbound chord stay distinguishable.
    if (auto d = s.chord_deadline(); d && *d <= t0 + at)
      if (auto released = s.flush_chord()) out.push_back(std::move(released));
  };
  for (const auto& r : reads) {
    due(r.at);
    auto got = s.scan(r.bytes, t0 + r.at);
    out.insert(out.end(), got.begin(), got.end());
  }
  due(end);
  return out;
}

TEST(Scanner, EscapeAfterThePrefixFlushesOnTheChordTimer) {
  struct TimedCase {
    const char* name;
    std::vector<TimedRead> reads;
    Events want;
  };
  const Event move_right =
      Event::cmd(proto::Command{CommandVariant::MovePane, {proto::Value(), proto::Value(), proto::Value(Dir::Right)}});
  // The rows sit on both sides of the 40 ms limit. An escape held at 0 ms and finished at 39 ms is
  // still a chord; a byte arriving at 40 ms finds the prefix already cancelled and is typed.
  const std::vector<TimedCase> cases = {
      // The cancelled prefix yields nothing (no bell) and the word reaches the pane whole.
      {"lone escape cancels the prefix", {{"\x02", 0ms}, {"\x1b", 5ms}, {"echo after", 200ms}},
       {Event::input("echo after")}},
      {"prefix and escape in one read", {{"\x02\x1b", 0ms}, {"e", 40ms}}, {Event::input("e")}},
      {"arrow split across reads", {{"\x02\x1b", 0ms}, {"[", 10ms}, {"C", 30ms}},
       {dir(CommandVariant::FocusDir, Dir::Right)}},
      {"ctrl+arrow split across reads", {{"\x02", 0ms}, {"\x1b[1;", 2ms}, {"5", 20ms}, {"D", 35ms}},
       {dir(CommandVariant::ResizeDir, Dir::Left)}},
      {"shift+arrow split across reads", {{"\x02\x1b[1", 0ms}, {";2C", 39ms}}, {move_right}},
      // The 40 ms count from the read that first held the escape, not from the last byte.
      {"a sequence too slow to finish is dropped", {{"\x02\x1b[", 0ms}, {"1", 30ms}, {"A", 60ms}},
       {Event::input("A")}},
      {"escape without the prefix still reaches the pane", {{"\x1b", 0ms}, {"x", 45ms}},
       {Event::input("\x1b"), Event::input("x")}},
      // A function or editing key after the prefix is one refused chord, its tail
      // never typed into the pane, whole or split across reads.
      {"F5 after the prefix", {{"\x02\x1b[15~", 0ms}, {"x", 60ms}}, {std::nullopt, Event::input("x")}},
      {"F5 split across reads", {{"\x02\x1b[1", 0ms}, {"5", 10ms}, {"~", 20ms}, {"x", 60ms}},
       {std::nullopt, Event::input("x")}},
      {"shifted F5 with its parameters", {{"\x02\x1b[15;2~x", 0ms}}, {std::nullopt, Event::input("x")}},
      {"page up", {{"\x02\x1b[5~x", 0ms}}, {std::nullopt, Event::input("x")}},
      {"insert, a paste start prefix", {{"\x02\x1b[2~x", 0ms}}, {std::nullopt, Event::input("x")}},
      {"F1 in its short form", {{"\x02\x1bO", 0ms}, {"Px", 15ms}}, {std::nullopt, Event::input("x")}},
      // The tail waits no longer than the escape did: a late byte is a key again.
      {"alt+O then a key past the deadline", {{"\x02\x1bO", 0ms}, {"P", 50ms}},
       {std::nullopt, Event::input("P")}},
      {"a control byte ends the tail and is typed", {{"\x02\x1b[1", 0ms}, {"5\r", 5ms}},
       {std::nullopt, Event::input("\r")}},
  };
  for (const auto& c : cases) {
    Scanner s;
    EXPECT_EQ(run_timed(s, c.reads, 1s), c.want) << c.name;
    // Whatever the outcome, nothing may stay held: a leftover deadline would make the caller's
    // timer fire for an escape that is gone.
    EXPECT_EQ(s.state(), Scanner::State::Idle) << c.name;
    EXPECT_FALSE(s.chord_deadline()) << c.name;
  }
}

// Follows one sequence: the escape read at 100 ms sets the deadline to 140 ms, more bytes at 120
// ms do not move it, and the final byte at 130 ms removes it.
TEST(Scanner, ChordDeadlineCountsFromTheFirstHeldRead) {
  Scanner s;
  s.scan("\x02", t0);
  EXPECT_FALSE(s.chord_deadline()) << "an armed prefix has no timeout";
  s.scan("\x1b", t0 + 100ms);
  EXPECT_EQ(s.chord_deadline(), t0 + 100ms + kChordFlush);
  s.scan("[1", t0 + 120ms);
  EXPECT_EQ(s.chord_deadline(), t0 + 100ms + kChordFlush);
  s.scan(";5A", t0 + 130ms);
  EXPECT_FALSE(s.chord_deadline());
}

TEST(Scanner, FlushesEndPendingStates) {
  Scanner s;
  EXPECT_TRUE(s.scan("\x1b", t0).empty());
  EXPECT_EQ(s.flush_chord(), Event::input("\x1b"));
  EXPECT_EQ(s.state(), Scanner::State::Idle);
  // A second flush finds no held escape and must not send the byte twice.
  EXPECT_FALSE(s.flush_chord());

  s.scan("\x02" "3", t0);
  EXPECT_EQ(s.flush_digits(), tab(3));
  EXPECT_EQ(s.state(), Scanner::State::Idle);
  s.scan("\x1b" "5", t0);
  // Digits begun with an escape instead of the prefix end the same way, and the escape itself does
  // not reach the pane.
  EXPECT_EQ(s.flush_digits(), tab(5));
  EXPECT_FALSE(s.flush_digits());

  // A held escape that is a whole paste start enters the paste when flushed.
  Scanner p;
  p.scan("\x1b[", t0);
  EXPECT_EQ(p.flush_chord(), Event::input("\x1b["));
  // The two flushed bytes still count as the beginning of a paste start, although the pane already
  // has them.
  EXPECT_EQ(p.count(), 2);
}

TEST(Scanner, LargePasteLeavesAsOneInputPerRead) {
  Scanner s;
  const std::string body(4096, 'z');
  auto first = s.scan("\x1b[200~" + body, t0);
  ASSERT_EQ(first.size(), 1u);
  // The paste start is six bytes and travels in the same event as the body, so the pane sees the
  // paste with its marker.
  EXPECT_EQ(first[0]->bytes.size(), 4096u + 6);
  auto mid = s.scan(body, t0);
  ASSERT_EQ(mid.size(), 1u);
  EXPECT_EQ(mid[0]->bytes, body);
  // No paste end has arrived, so the next read would still pass through untouched.
  EXPECT_EQ(s.state(), Scanner::State::Paste);
}

}  // namespace
}  // namespace jiv::keys
