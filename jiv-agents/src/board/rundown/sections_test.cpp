/*
 * Feeds small JSON graphs to the two section builders and reads the resulting HTML back. One
 * helper parses the rows, one pulls the ids out of the table body to show which rows were kept and
 * in what order, and one extracts the count line. The tests combine these with a few exact checks
 * on headings and captions, so a change to the row markup or the holder paragraph must be matched
 * in the helpers.
 */
#include "board/rundown/sections.h"

#include <gtest/gtest.h>

#include <regex>

namespace jiv::rundown {
namespace {

// EXPECT is used because ASSERT cannot return from a function with a result; on text that does not
// parse the test is marked failed and goes on with no rows.
std::vector<json_text::Json> rows_of(std::string_view text) {
  auto v = json_text::parse(text);
  EXPECT_TRUE(v && v->is_array()) << text;
  return v ? std::vector<json_text::Json>(v->begin(), v->end()) : std::vector<json_text::Json>{};
}

/// The ids of a section's table rows, in order.
std::vector<std::string> ids_in(const std::string& html) {
  std::vector<std::string> ids;
  // Matches only a row whose first cell is the id cell. The group may be empty, so a row without
  // an id yields "" and still takes its place in the order.
  static const std::regex kId(R"(<tr><td class="id">([^<]*)</td>)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kId); it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1]);
  return ids;
}

std::string holder_line(const std::string& html) {
  const auto at = html.find("<p class=\"holder\">");
  if (at == std::string::npos) return {};
  // 18 is the length of the opening tag searched for above, so the text starts right after it.
  const auto from = at + 18;
  return html.substr(from, html.find("</p>", from) - from);
}

// E3 drops out because "Epic" is not "epic", E4 because a member set holds it, and N1 because it
// is a task. The absent member set covers nothing. "Alpha" sorts before "beta" since capitals have
// lower byte values, and the row without id or priority comes last as p2.
TEST(RundownSections, UnpromotedEpicsAreEpicsOfAnyStatusOutsideEveryMemberSet) {
  const auto rows = rows_of(R"([
      {"id":"E1","type":"epic","status":"ready","priority":"p1","title":"beta"},
      {"id":"E2","type":"epic","status":"done","priority":"p1","title":"Alpha"},
      {"id":"E3","type":"Epic","status":"ready"},
      {"id":"E4","type":"epic","status":"idea","title":"held"},
      {"type":"epic","status":"idea","title":"no id"},
      {"id":"N1","type":"task","status":"ready"}])");
  const std::vector<std::optional<std::set<std::string>>> members = {std::set<std::string>{"E4"}, std::nullopt};
  const std::string html = unpromoted_section(rows, members);
  EXPECT_EQ(ids_in(html), (std::vector<std::string>{"E2", "E1", ""})) << html;
  EXPECT_EQ(holder_line(html), "3 unpromoted, 2 at p1");
  // A reverse search limited to position 0 succeeds only when the text is a prefix, so this pins
  // the very start of the section.
  EXPECT_EQ(html.rfind(R"(<h2 class="sect">unpromoted epics</h2><article class="role"><p class="holder">)", 0), 0u);
  EXPECT_NE(html.find(R"(<caption>Unpromoted epics</caption><thead><tr><th>node</th><th>work</th><th>state</th><th class="num">priority</th></tr></thead>)"),
            std::string::npos);
  EXPECT_EQ(ids_in(unpromoted_section(rows, {})), (std::vector<std::string>{"E2", "E1", "E4", ""}))
      << "with no member sets every epic is unpromoted";
  EXPECT_EQ(unpromoted_section(rows_of(R"([{"id":"E","type":"epic"}])"), {std::set<std::string>{"E"}}), "");
  EXPECT_EQ(unpromoted_section({}, {}), "");
}

// The empty priority of e sorts first, then "P1", "p0" and the three p1 rows, where "Alpha"
// precedes the tied a and f in graph order. The number 7 is not text, so h falls to p2 like b and
// precedes it by title. Only a, f and g count as p1, as "P1" differs in case.
TEST(RundownSections, RowsSortByPriorityThenTitleAsBytesKeepingGraphOrderOnTies) {
  const auto rows = rows_of(R"([
      {"id":"a","type":"epic","priority":"p1","title":"x"},
      {"id":"b","type":"epic","title":"x"},
      {"id":"c","type":"epic","priority":"p0","title":"x"},
      {"id":"d","type":"epic","priority":"P1","title":"x"},
      {"id":"e","type":"epic","priority":"","title":"x"},
      {"id":"f","type":"epic","priority":"p1","title":"x"},
      {"id":"g","type":"epic","priority":"p1","title":"Alpha"},
      {"id":"h","type":"epic","priority":7,"title":"a"}])");
  const std::string html = unpromoted_section(rows, {});
  EXPECT_EQ(ids_in(html), (std::vector<std::string>{"e", "d", "c", "g", "a", "f", "h", "b"})) << html;
  EXPECT_EQ(holder_line(html), "8 unpromoted, 3 at p1");
}

// R2 drops out for its parent even though no row is called GHOST, R3 for the capital in its
// status, R5 because C5 names it, and R8 and R9 because their states are not open. A null or
// numeric parent reads as none, which keeps R6 and R7. R4 leads as p1; R6 and R7 tie on an empty
// title and come before "r1".
TEST(RundownSections, UnassignedRowsAreOpenParentlessAndChildless) {
  const auto rows = rows_of(R"([
      {"id":"R1","status":"ready","parent":"","title":"r1"},
      {"id":"R2","status":"ready","parent":"GHOST"},
      {"id":"R3","status":"Ready"},
      {"id":"R4","status":"in_progress","type":"epic","priority":"p1"},
      {"id":"R5","status":"blocked"},
      {"id":"C5","status":"done","parent":"R5"},
      {"id":"R6","status":"design","parent":null},
      {"id":"R7","status":"in_review","parent":3},
      {"id":"R8","status":"idea"},
      {"id":"R9","status":"done"}])");
  const std::string html = unassigned_section(rows);
  EXPECT_EQ(ids_in(html), (std::vector<std::string>{"R4", "R6", "R7", "R1"})) << html;
  EXPECT_EQ(holder_line(html), "4 unassigned, 1 at p1");
  EXPECT_EQ(html.rfind(R"(<h2 class="sect">Unassigned</h2><article class="role">)", 0), 0u);
  EXPECT_NE(html.find("<caption>Unassigned</caption>"), std::string::npos);
  EXPECT_NE(unpromoted_section(rows, {}).find(R"(<td class="id">R4</td>)"), std::string::npos)
      << "an open lone epic no team holds shows in both sections";
}

TEST(RundownSections, ARowWithoutIdIsTheEmptyIdAgainstTheParents) {
  // The empty parent of K puts "" among the parents, and the first row, having no id, is looked up
  // as "" and so counts as a parent. Without K, the next check keeps that same row.
  EXPECT_EQ(unassigned_section(rows_of(R"([{"status":"ready"},{"id":"K","status":"done","parent":""}])")), "");
  EXPECT_EQ(ids_in(unassigned_section(rows_of(R"([{"status":"ready"}])"))), (std::vector<std::string>{""}));
  EXPECT_EQ(unassigned_section(rows_of(R"([{"id":"A","status":"done"},{"id":"B","status":"idea"}])")), "")
      << "no qualifying row writes no zero-count section";
}

}  // namespace
}  // namespace jiv::rundown
