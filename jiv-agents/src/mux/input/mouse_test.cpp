#include "mux/input/mouse.h"

#include <gtest/gtest.h>

namespace jiv::mouse {
namespace {

using K = proto::MouseKind::Kind;
using B = proto::MouseButton;

struct Cut {
  std::vector<Report> reports;
  std::string rest;
};

Cut cut(std::string& carry, std::string_view bytes) {
  Cut c;
  extract_mouse(carry, bytes, c.reports, c.rest);
  return c;
}

Report at(K k, B b, uint16_t row, uint16_t col, bool shift = false) {
  return {proto::MouseEvent{row, col, proto::MouseKind{k, b}}, shift};
}

TEST(Mouse, ReportKindsTable) {
  struct Case {
    std::string bytes;
    Report want;
  };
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
    ASSERT_EQ(got.reports.size(), 1u) << c.bytes.substr(1);
    EXPECT_EQ(got.reports[0], c.want) << c.bytes.substr(1);
    EXPECT_EQ(got.rest, "") << c.bytes.substr(1);
    EXPECT_EQ(carry, "");
  }
}

TEST(Mouse, InvalidReportsPassThroughWhole) {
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
  EXPECT_EQ(first.rest, "k");
  EXPECT_EQ(carry, "\x1b[<0;1");
  auto second = cut(carry, "0;5M");
  ASSERT_EQ(second.reports.size(), 1u);
  EXPECT_EQ(second.reports[0], at(K::Press, B::Left, 4, 9));
  EXPECT_EQ(second.rest, "");
  EXPECT_EQ(carry, "");
  // Carried bytes that turn out invalid reach the keys.
  cut(carry, "\x1b[<0;");
  auto third = cut(carry, "zq");
  EXPECT_EQ(third.rest, "\x1b[<0;zq");
}

}  // namespace
}  // namespace jiv::mouse
