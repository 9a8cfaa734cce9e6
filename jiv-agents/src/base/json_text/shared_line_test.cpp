/*
 * Checks that remembering answers never changes them: substring tests are compared with a plain
 * search, rows are read again after the line or the body changes, and splitting text into lines is
 * held to a table of cases. The tests reuse one SharedLine and one PlainDoc across lines and
 * bodies, since stale state could only show that way.
 */
#include "base/json_text/shared_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jiv::json_text {
namespace {

// Every answer the shared line gives, however many needles were asked before
// and in whatever order, is the plain search's answer.
TEST(SharedLine, EverySubstringAnswerIsTheSearchsAnswerWhateverWasAskedBefore) {
  // The third line spells its u as an escape, and the search sees raw text: "tool_" and the
  // backslash-u are found in it, "tool_use" is not.
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Skill"}]}})",
      R"({"type":"assistant","message":{"content":"tool_\u0075se"}})",
      "",
      "tool_use",
  };
  // Some needles lie within others, so a mix-up between remembered ones would show: the first line
  // holds tool_use inside tool_use_id, but not tool_use in quotes.
  const std::vector<std::string_view> needles = {"tool_use", "\"tool_use\"", "tool_use_id", "tool_", "Skill",
                                                 "\\u", "\"user\"", "user", "invoked_skills", "tool_result"};
  PlainDoc doc;
  SharedLine shared(doc);
  for (const auto& line : lines)
    for (std::size_t first = 0; first < needles.size(); ++first) {
      shared.reset(line);
      for (std::size_t k = 0; k < needles.size(); ++k) {
        // Each pass starts one needle further on and wraps round: with ten needles, first = 3 and
        // k = 8 ask for needle 1.
        std::string_view needle = needles[(first + k) % needles.size()];
        EXPECT_EQ(shared.contains(needle), line.find(needle) != std::string::npos) << line << " / " << needle;
        // Asked again, the same.
        EXPECT_EQ(shared.contains(needle), line.find(needle) != std::string::npos) << line << " / " << needle;
      }
    }
}

TEST(SharedLine, WhatWasLearntOfOneLineIsNotTakenForTheNext) {
  PlainDoc doc;
  SharedLine shared(doc);
  shared.reset(R"({"a":"tool_use"})");
  EXPECT_TRUE(shared.contains("tool_use"));
  ASSERT_NE(shared.plain(shared.line()), nullptr);
  // The same needle was found in the line before, so an answer that outlived reset would come back
  // true here.
  shared.reset(R"({"b":1})");
  EXPECT_FALSE(shared.contains("tool_use"));
  EXPECT_FALSE(shared.contains("\"tool_use\""));
  const PlainDoc* read = shared.plain(shared.line());
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->member(PlainDoc::kRoot, "b").has_value());
  EXPECT_FALSE(read->member(PlainDoc::kRoot, "a").has_value());
}

TEST(SharedLine, TheRowIsReadOncePerBodyAndEachBodyReadsAsItself) {
  PlainDoc doc;
  SharedLine shared(doc);
  const std::string line = R"(  {"k":"v"}  )";
  shared.reset(line);
  // Two blanks are skipped and the nine bytes of the object taken. The later cut starts at the
  // same address but is five bytes long, so only its length tells the two bodies apart.
  const std::string_view trimmed = std::string_view(line).substr(2, 9);
  const PlainDoc* a = shared.plain(trimmed);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->string_member(PlainDoc::kRoot, "k"), nullptr);
  EXPECT_EQ(a->string_member(PlainDoc::kRoot, "k")->raw, "v");
  // A body cut otherwise is read for itself: here one that does not read.
  EXPECT_EQ(shared.plain(std::string_view(line).substr(2, 5)), nullptr);
  // And the first body again reads as it did.
  const PlainDoc* b = shared.plain(trimmed);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->string_member(PlainDoc::kRoot, "k")->raw, "v");
  shared.reset("not json");
  EXPECT_EQ(shared.plain(shared.line()), nullptr);
}

TEST(SharedLine, EachLineIsSplitAtLineFeedsAndNoEmptyTextAfterTheLast) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A carriage return stays in its line, and an empty line counts when a line feed ends it.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\n\n", {"a\r", "b", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    each_line(c.text, [&](std::string_view line) { got.emplace_back(line); });
    EXPECT_EQ(got, c.lines) << c.text;
  }
}

}  // namespace
}  // namespace jiv::json_text
