#include "base/codegen/codegen.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(CppLiteral, EscapesWhatCouldEndOrBendTheLiteral) {
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"plain", R"(std::string_view("plain", 5))"},
      {"", R"(std::string_view("", 0))"},
      {"a\"b\\c", R"(std::string_view("a\042b\134c", 5))"},
      // "??=" would be a trigraph in older dialects; a digit after an escape must not extend it.
      {"?\?=", R"(std::string_view("\077\077=", 3))"},
      {std::string_view("\n1\0x", 4), R"(std::string_view("\0121\000x", 4))"},
      {"\xc3\xa9", R"(std::string_view("\303\251", 2))"},
  };
  for (const auto& c : cases) EXPECT_EQ(jiv::codegen::cpp_literal(c.in), c.out) << c.in;
}

TEST(ReadInputs, AWrongCallIsTwoAnUnreadableSourceIsOneAndAGoodOneGivesTheText) {
  const auto dir = std::filesystem::temp_directory_path() / ("codegen-inputs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string good = (dir / "table.txt").string(), missing = (dir / "none.txt").string();
  std::ofstream(good, std::ios::binary) << "a\tb\n";
  char tool[] = "tool", out[] = "out.cpp";
  std::string g = good, m = missing;
  char* wrong[] = {tool, g.data()};
  char* unreadable[] = {tool, m.data(), out};
  char* fine[] = {tool, g.data(), out};
  EXPECT_EQ(jiv::codegen::read_inputs(2, wrong, "<t> <o>", "table").exit_code, 2);
  EXPECT_EQ(jiv::codegen::read_inputs(3, unreadable, "<t> <o>", "table").exit_code, 1);
  auto in = jiv::codegen::read_inputs(3, fine, "<t> <o>", "table");
  EXPECT_EQ(in.exit_code, 0);
  EXPECT_EQ(in.source, good);
  EXPECT_EQ(in.output, "out.cpp");
  EXPECT_EQ(in.text, "a\tb\n");
  std::filesystem::remove_all(dir);
}

}  // namespace

TEST(Codegen, SplitTabsKeepsEmptyCells) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(jiv::codegen::split_tabs("a\tbc"), (V{"a", "bc"}));
  EXPECT_EQ(jiv::codegen::split_tabs(""), (V{""}));
  EXPECT_EQ(jiv::codegen::split_tabs("a\t"), (V{"a", ""}));
  EXPECT_EQ(jiv::codegen::split_tabs("\t\tz"), (V{"", "", "z"}));
}
