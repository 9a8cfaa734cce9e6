/*
 * Checks how SGR mouse reports are cut out of terminal input and decoded. Each read goes to
 * `extract_mouse`, which yields the reports and the remaining key bytes and keeps an unfinished
 * report in a carry string for the next read. The single-report parser, `parse_sgr`, is also
 * compared with a second, plainer reading of the same rules over a large set of short strings.
 */
#include "mux/input/mouse.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::mouse {
namespace {

using K = proto::MouseKind::Kind;
using B = proto::MouseButton;

struct Cut {
  std::vector<Report> reports;
  std::string rest;
};

// The caller owns `carry`, so calls sharing one string act as consecutive reads, while the reports
// and the rest start empty each time.
Cut cut(std::string& carry, std::string_view bytes) {
  Cut c;
  extract_mouse(carry, bytes, c.reports, c.rest);
  return c;
}

// Row and column are zero-based with the row first; the report text is one-based with the column
// first, so `10;5` becomes row 4, column 9.
Report at(K k, B b, uint16_t row, uint16_t col, bool shift = false) {
  return {proto::MouseEvent{row, col, proto::MouseKind{k, b}}, shift};
}

TEST(Mouse, ReportKindsTable) {
  struct Case {
    std::string bytes;
    Report want;
  };
  // In the first number the low two bits pick the button, 4 is shift, 32 motion and 64 the wheel,
  // so 35 = 32 + 3 is a move with no button. 16 changes nothing, and the wheel's direction follows
  // the lowest bit alone. Moves and wheel turns carry Left as a filler, which the comparison
  // includes. A coordinate of 0 stays 0, and 70000 is capped at 65535.
  const std::vector<Case> cases = {
      {"\x1b[<0;10;5M", at(K::Press, B::Left, 4, 9)},
      {"\x1b[<0;10;5m", at(K::Release, B::Left, 4, 9)},
      {"\x1b[<2;10;5M", at(K::Press, B::Right, 4, 9)},
      {"\x1b[<1;10;5M", at(K::Press, B::Middle, 4, 9)},
      {"\x1b[<4;10;5M", at(K::Press, B::Left, 4, 9, true)},
      {"\x1b[<16;10;5M", at(K::Press, B::Left, 4, 9)},
      {"\x1b[<32;10;5M", at(K::Drag, B::Left, 4, 9)},
      {"\x1b[<34;10;5M", at(K::Drag, B::Right, 4, 9)},
      {"\x1b[<35;10;5M", {proto::MouseEvent{4, 9, proto::MouseKind{K::Move, B::Left}}, false}},
      {"\x1b[<64;10;5M", {proto::MouseEvent{4, 9, proto::MouseKind{K::WheelUp, B::Left}}, false}},
      {"\x1b[<65;10;5m", {proto::MouseEvent{4, 9, proto::MouseKind{K::WheelDown, B::Left}}, false}},
      {"\x1b[<66;10;5M", {proto::MouseEvent{4, 9, proto::MouseKind{K::WheelUp, B::Left}}, false}},
      {"\x1b[<67;10;5M", {proto::MouseEvent{4, 9, proto::MouseKind{K::WheelDown, B::Left}}, false}},
      {"\x1b[<0;0;1M", at(K::Press, B::Left, 0, 0)},
      {"\x1b[<0;70000;5M", at(K::Press, B::Left, 4, 65535)},
  };
  for (const auto& c : cases) {
    std::string carry;
    auto got = cut(carry, c.bytes);
    // `substr(1)` drops the ESC so that a failure message does not send a live escape sequence to
    // the terminal.
    ASSERT_EQ(got.reports.size(), 1u) << c.bytes.substr(1);
    EXPECT_EQ(got.reports[0], c.want) << c.bytes.substr(1);
    EXPECT_EQ(got.rest, "") << c.bytes.substr(1);
    EXPECT_EQ(carry, "");
  }
}

TEST(Mouse, InvalidReportsPassThroughWhole) {
  // These cover a press naming no button, an empty number, too few and too many numbers, one past
  // 32 bits, a foreign byte and 26 parameter bytes. Each must reach the keys unchanged, with
  // nothing left in the carry.
  const std::vector<std::string> bad = {
      "\x1b[<3;10;5M",  "\x1b[<;1;1M", "\x1b[<1;2M", "\x1b[<0;4294967296;1M", "\x1b[<1;2;3;4M",
      "\x1b[<0;1x;1M", "\x1b[<" + std::string(26, '1') + "M",
  };
  for (const auto& b : bad) {
    std::string carry;
    auto got = cut(carry, b);
    EXPECT_TRUE(got.reports.empty()) << b.substr(1);
    EXPECT_EQ(got.rest, b) << b.substr(1);
    EXPECT_EQ(carry, "");
  }
}

TEST(Mouse, TwentyFiveParameterBytesAreTheMost) {
  // 2 + 19 + 4 bytes make 25, and the leading zeros leave the column at 10. One more zero in front
  // makes 26, and the whole sequence is refused.
  const std::string at25 = "0;" + std::string(19, '0') + "10;5";  // 25 bytes
  ASSERT_EQ(at25.size(), 25u);
  std::string carry;
  auto ok = cut(carry, "\x1b[<" + at25 + "M");
  ASSERT_EQ(ok.reports.size(), 1u);
  EXPECT_EQ(ok.reports[0], at(K::Press, B::Left, 4, 9));
  auto bad = cut(carry, "\x1b[<0" + at25 + "M");
  EXPECT_TRUE(bad.reports.empty());
  EXPECT_EQ(bad.rest, "\x1b[<0" + at25 + "M");
}

// What the bytes after ESC [ < make, read from the rules themselves: digits and
// semicolons up to a final letter, no more than 25 of them; exactly three
// non-empty numbers, each within 32 bits; a plain button byte of 3 is no report.
struct Reading {
  Parsed::Kind kind;
  // Counts the bytes through the final letter. It stays 0 for an unfinished reading, an overlong
  // one or one stopped by a foreign byte.
  std::size_t length = 0;
  uint64_t nums[3] = {0, 0, 0};
};

Reading by_the_rules(std::string_view s) {
  std::size_t j = 0;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
  // Must come before the end-of-input check: 26 parameter bytes with no letter yet are already
  // invalid, not unfinished.
  if (j > 25 && s.size() > 25) return {Parsed::Kind::Invalid};
  if (j == s.size()) return {Parsed::Kind::Unfinished};
  if (s[j] != 'M' && s[j] != 'm') return {Parsed::Kind::Invalid};
  // From here a refused report has a known length, so it can be skipped as one unit.
  Reading r{Parsed::Kind::Invalid, j + 1};
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < j; ++i) {
    if (s[i] == ';')
      parts.emplace_back();
    else
      parts.back().push_back(s[i]);
  }
  if (parts.size() != 3) return r;
  for (int k = 0; k < 3; ++k) {
    if (parts[k].empty()) return r;
    // Strips leading zeros but keeps the last digit: `007` gives `7`, and `000` gives `0` because
    // the search finds nothing and the minimum falls back to index 2.
    const std::string digits = parts[k].substr(std::min(parts[k].find_first_not_of('0'), parts[k].size() - 1));
    // The largest 32-bit value has ten digits. Returning here also keeps `stoull` from throwing on
    // a number too long for 64 bits.
    if (digits.size() > 10) return r;
    r.nums[k] = std::stoull(digits);
    if (r.nums[k] > UINT32_MAX) return r;
  }
  // 96 is the motion and wheel bits together, so a button value of 3 is refused only when neither
  // is set.
  if ((r.nums[0] & 96) == 0 && (r.nums[0] & 3) == 3) return r;
  r.kind = Parsed::Kind::Valid;
  return r;
}

void expect_read_by_the_rules(const std::string& s) {
  const Parsed got = parse_sgr(s);
  const Reading want = by_the_rules(s);
  // A failed ASSERT leaves only this helper, so the generating loop has to look for failures
  // itself.
  ASSERT_EQ(got.kind, want.kind) << s;
  if (want.kind == Parsed::Kind::Unfinished) return;
  ASSERT_EQ(got.length, want.length) << s;
  if (want.kind != Parsed::Kind::Valid) return;
  // One-based to zero-based, with both ends held: 0 and 1 give 0, 10 gives 9, and 70000 gives
  // 65535.
  const auto cell = [](uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v == 0 ? 0 : v - 1, 65535)); };
  EXPECT_EQ(got.report.first.col, cell(want.nums[1])) << s;
  EXPECT_EQ(got.report.first.row, cell(want.nums[2])) << s;
  EXPECT_EQ(got.report.second, (want.nums[0] & 4) != 0) << s;
}

TEST(Mouse, EveryShortReportReadsByTheRules) {
  // The shortest valid report here, such as `0;0;0M`, takes six bytes, so a length of seven also
  // reaches two-digit numbers. Lengths 0 to 7 make 960,800 strings.
  static constexpr char kBytes[] = {'0', '1', '5', ';', 'M', 'm', 'x'};
  std::string s;
  // Every string of up to seven of these bytes.
  std::function<void()> grow = [&] {
    expect_read_by_the_rules(s);
    // Stopping at the first failure keeps one mistake from being reported for thousands of
    // strings.
    if (s.size() == 7 || ::testing::Test::HasFailure()) return;
    for (char c : kBytes) {
      s.push_back(c);
      grow();
      s.pop_back();
    }
  };
  grow();
  // Long numbers, the 32-bit edge and the 25-byte limit.
  for (const std::string& t : std::vector<std::string>{"123456789;987654321;1M", "1234567890;1;1m", "0;4294967295;4294967295M", "0;4294967296;1M",
                        "00000000000000000001;2;3M", "0;" + std::string(19, '0') + "10;5M", "0;" + std::string(20, '0') + "10;5M",
                        "0;1;" + std::string(21, '0') + "M", "0;1;" + std::string(22, '7'), "1;2;3", "64;70000;70000M"})
    expect_read_by_the_rules(t);
}

TEST(Mouse, ReportsAmongKeysAndBackToBack) {
  std::string carry;
  auto got = cut(carry, "ab\x1b[<0;10;5Mcd");
  EXPECT_EQ(got.reports.size(), 1u);
  EXPECT_EQ(got.rest, "abcd");
  got = cut(carry, "\x1b[<0;1;1M\x1b[<0;2;2m");
  ASSERT_EQ(got.reports.size(), 2u);
  EXPECT_EQ(got.reports[0].first.kind.kind, K::Press);
  EXPECT_EQ(got.reports[1].first.kind.kind, K::Release);
  got = cut(carry, "x\x1b[<0;10;5My");
  EXPECT_EQ(got.rest, "xy");
}

TEST(Mouse, ReportSplitAcrossReadsIsCarried) {
  std::string carry;
  auto first = cut(carry, "k\x1b[<0;1");
  EXPECT_TRUE(first.reports.empty());
  // The key before the report is delivered at once; only the bytes from ESC on wait in the carry.
  EXPECT_EQ(first.rest, "k");
  EXPECT_EQ(carry, "\x1b[<0;1");
  auto second = cut(carry, "0;5M");
  ASSERT_EQ(second.reports.size(), 1u);
  EXPECT_EQ(second.reports[0], at(K::Press, B::Left, 4, 9));
  EXPECT_EQ(second.rest, "");
  EXPECT_EQ(carry, "");
  // Carried bytes that turn out invalid reach the keys.
  cut(carry, "\x1b[<0;");
  // The carried bytes come out ahead of the new ones, so the keys keep their typed order.
  auto third = cut(carry, "zq");
  EXPECT_EQ(third.rest, "\x1b[<0;zq");
}

// A read given up to the cut reads as the same read looked at: plain reads, a
// report, one split across reads, and what is left kept before it.
TEST(Mouse, AReadGivenUpReadsAsTheSameReadLookedAt) {
  const std::vector<std::string> reads = {"plain keys", "a\x1b[<0;1", "0;5Mb", "more", "\x1b[<0;2;2m", "x"};
  // Each overload has its own carry, so a wrong leftover from one shows up as a difference instead
  // of feeding both.
  std::string carry_seen, carry_given;
  for (const std::string& r : reads) {
    SCOPED_TRACE(r);
    std::vector<Report> seen, given;
    std::string rest_seen, rest_given;
    extract_mouse(carry_seen, std::string_view(r), seen, rest_seen);
    extract_mouse(carry_given, std::string(r), given, rest_given);
    EXPECT_EQ(given, seen);
    EXPECT_EQ(rest_given, rest_seen);
    EXPECT_EQ(carry_given, carry_seen);
  }
  std::vector<Report> reports;
  std::string carry, rest = "kept";
  // The output is appended to, not replaced, even when the read holds no report and its string is
  // handed over.
  extract_mouse(carry, std::string("then"), reports, rest);
  EXPECT_EQ(rest, "keptthen");
}

}  // namespace
}  // namespace jiv::mouse
