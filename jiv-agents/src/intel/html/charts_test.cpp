/*
 * Checks the chart builders through the HTML they return. chart_fold parses small JSON folds, the
 * builders run on them, and chart_rects reduces the SVG to one line of text per rectangle, so
 * geometry is compared as exact printed decimals. Captions, legends and tables are matched as
 * literal markup. Refusals are checked by comparing the warning list, which pins the wording and,
 * in most tests, the number of warnings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/regex/regex_engine.h"
#include "intel/html/report.h"

namespace jiv::intel_html {
namespace {

// Every `rect` of an SVG text, as "class x y width height".
std::vector<std::string> chart_rects(const std::string& html) {
  // Compiled once and reused by later calls. The pattern needs the attributes in exactly this
  // order and spacing, so changing the rect markup in the charts means changing it here too.
  static const auto rx = *regex::Regex::compile(
      "<rect class=\"([^\"]+)\" x=\"([^\"]+)\" y=\"([^\"]+)\" width=\"([^\"]+)\" height=\"([^\"]+)\"/>");
  std::vector<std::string> out;
  std::size_t at = 0;
  // There are two layers to unwrap: the loop ends if find yields no result, or if the result holds
  // no match.
  while (auto m = rx.find(html, at)) {
    if (!*m) break;
    const auto& g = **m;
    out.push_back(std::string(*g.group(1)) + " " + std::string(*g.group(2)) + " " + std::string(*g.group(3)) + " " +
                  std::string(*g.group(4)) + " " + std::string(*g.group(5)));
    // Continue behind this match; the next search would otherwise find the same rectangle again.
    at = g.end();
  }
  return out;
}

Json chart_fold(std::string_view text) { return Json::parse(text); }

// Expected numbers follow from the 100 by 40 box. Two columns have slots of 50 less a gap of 0.6,
// so 49.40 wide, and a value of 1 out of 2 is 20 high starting at y 20. In the stacked case 3 of 4
// takes the lower 30 units and 1 of 4 the upper 10.
TEST(ColumnsSvg, GeometryOfSlotsBarsAndStackedSegments) {
  struct Case {
    const char* name;
    std::vector<Column> columns;
    std::uint64_t maximum;
    std::vector<std::string> rects;
  } cases[] = {
      {"one column fills the box", {{{"bar", 2}}}, 2, {"track 0.00 0 99.40 40", "bar 0.00 0.00 99.40 40.00"}},
      {"two columns",
       {{{"bar", 1}}, {{"bar", 2}}},
       2,
       {"track 0.00 0 49.40 40", "bar 0.00 20.00 49.40 20.00", "track 50.00 0 49.40 40", "bar 50.00 0.00 49.40 40.00"}},
      {"a tiny value keeps the minimum height", {{{"bar", 1}}}, 1000, {"track 0.00 0 99.40 40", "bar 0.00 39.50 99.40 0.50"}},
      {"segments stack from the bottom, zeros skipped",
       {{{"col-c", 3}, {"col-x", 0}, {"col-o", 1}}},
       4,
       {"track 0.00 0 99.40 40", "col-c 0.00 10.00 99.40 30.00", "col-o 0.00 0.00 99.40 10.00"}},
  };
  // Legend, aria text, caption and table are left empty because just the rectangles are compared.
  for (const auto& c : cases) EXPECT_EQ(chart_rects(columns_svg(c.columns, "", "", "", "", c.maximum)), c.rects) << c.name;

  // The 24-column layout of the hour chart: slots of 4.17 and widths of 3.57.
  std::vector<Column> hours(24, Column{{"bar", 1}});
  const auto r24 = chart_rects(columns_svg(hours, "", "", "", "", 1));
  // Each column gives a track followed by one bar, so 24 columns make 48 rectangles. Index 2 is
  // the track of column 1 and index 46 the track of column 23, at 23 times 100/24, or 95.83.
  ASSERT_EQ(r24.size(), 48u);
  EXPECT_EQ(r24[2], "track 4.17 0 3.57 40");
  EXPECT_EQ(r24[46], "track 95.83 0 3.57 40");
  // With 300 columns a slot is 0.33, less than the gap, so the minimum width of 0.40 applies.
  std::vector<Column> many(300, Column{{"bar", 1}});
  EXPECT_EQ(chart_rects(columns_svg(many, "", "", "", "", 1))[0], "track 0.00 0 0.40 40");
}

// The bare "&" in the aria text must come through unchanged: columns_svg does not escape, and
// doing so there would escape twice what its callers have already escaped. The empty column list
// also shows that no rectangle is needed for a valid figure.
TEST(ColumnsSvg, WrapsLegendCaptionAndTableAsGiven) {
  EXPECT_EQ(columns_svg({}, "<div>L</div>", "A & B", "cap", "<table></table>", 1),
            "<figure><div>L</div><svg role=\"img\" aria-label=\"A & B\" viewBox=\"0 0 100 40\" "
            "preserveAspectRatio=\"none\"></svg><figcaption>cap</figcaption><details><summary>Data</summary>"
            "<table></table></details></figure>");
}

// The rows are out of order by date and by harness, and one pair occurs twice, so this covers
// sorting and summing together. Claude's 1 and 3 become 4, which with codex's 2 makes the largest
// day 6.
TEST(DailyChart, SumsPairsOrdersHarnessesAndColoursThem) {
  const Json fold = chart_fold(R"({"daily":[
    {"date":"2025-06-02","harness":"gemini","sessions":1},
    {"date":"2025-06-01","harness":"codex","sessions":2},
    {"date":"2025-06-01","harness":"claude","sessions":1},
    {"date":"2025-06-01","harness":"claude","sessions":3}]})");
  std::vector<std::string> warnings;
  const auto fig = daily_chart(fold, "sessions", "Sessions per day by harness", "all 9 scanned sessions", warnings);
  ASSERT_TRUE(fig);
  EXPECT_TRUE(warnings.empty());
  EXPECT_NE(fig->find("<div class=\"legend\"><i class=\"col-c\"></i>claude<i class=\"col-x\"></i>codex"
                      "<i class=\"col-o\"></i>gemini</div>"),
            std::string::npos);
  EXPECT_NE(fig->find("<table><tr><th>date</th><th>claude</th><th>codex</th><th>gemini</th></tr>"
                      "<tr><td>2025-06-01</td><td>4</td><td>2</td><td>0</td></tr>"
                      "<tr><td>2025-06-02</td><td>0</td><td>0</td><td>1</td></tr></table>"),
            std::string::npos);
  EXPECT_NE(fig->find("aria-label=\"Sessions per day by harness; largest day 6\""), std::string::npos);
  EXPECT_NE(fig->find("<figcaption>Sessions per day by harness, all 9 scanned sessions</figcaption>"), std::string::npos);
  // Day one: claude 4 under codex 2 (of 6); day two: gemini alone; absent harnesses draw nothing.
  EXPECT_EQ(chart_rects(*fig), (std::vector<std::string>{"track 0.00 0 49.40 40", "col-c 0.00 13.33 49.40 26.67",
                                                          "col-x 0.00 0.00 49.40 13.33", "track 50.00 0 49.40 40",
                                                          "col-o 50.00 33.33 49.40 6.67"}));
}

// Covers a missing series, one of the wrong type, an empty one, an all-zero one and rows with a
// missing or unusable field. In the case with two rows the first is valid, which shows that one
// bad row refuses the whole chart.
TEST(DailyChart, EachFailureGivesOneWarning) {
  struct Case {
    const char* fold;
    const char* metric;
    const char* warning;
  } cases[] = {
      {R"({})", "sessions", "no sessions-per-day chart: the fold holds no daily series"},
      {R"({"daily":{}})", "operator_turns", "no operator-turns-per-day chart: the fold holds no daily series"},
      {R"({"daily":[]})", "sessions", "no sessions-per-day chart: the daily series is all zero"},
      {R"({"daily":[{"date":"d","harness":"claude","sessions":0}]})", "sessions",
       "no sessions-per-day chart: the daily series is all zero"},
      {R"({"daily":[{"date":"d","harness":"claude","sessions":5},{"date":"e","harness":"claude","sessions":"2"}]})",
       "sessions", "no sessions-per-day chart: daily row is missing or mistyped"},
      {R"({"daily":[{"date":"d","harness":"claude","operator_turns":-1}]})", "operator_turns",
       "no operator-turns-per-day chart: daily row is missing or mistyped"},
      {R"({"daily":[{"date":"d","sessions":1}]})", "sessions", "no sessions-per-day chart: daily row is missing or mistyped"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    EXPECT_FALSE(daily_chart(chart_fold(c.fold), c.metric, "t", "s", warnings)) << c.fold;
    // Comparing with a one-element list also proves that nothing else was reported.
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.fold;
  }
}

// The two classes with 3 errors test the tie rule, and the text value "x" tests that an unusable
// count becomes 0 but keeps its row.
TEST(ToolErrorsChart, BarsByCountThenClassWithOneDecimalWidths) {
  std::vector<std::string> warnings;
  const auto fig = tool_errors_chart(
      chart_fold(R"({"activity":{"tool_errors":{"tool_use_error":3,"command_failed":3,"other":5,"odd":"x"}}})"),
      "all 4 scanned sessions", warnings);
  ASSERT_TRUE(fig);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(fig->starts_with("<figure><figcaption>Tool errors by class, all 4 scanned sessions</figcaption>"
                               "<div class=\"cat\"><div class=\"label\">other (5)</div><svg role=\"img\" "
                               "aria-label=\"other: 5 errors\""))
      << *fig;
  // Widths are relative to the largest count, 5, so 3 gives 60.0. Tracks print a plain 100 because
  // their width is fixed text in the markup, while bar widths have one decimal.
  EXPECT_EQ(chart_rects(*fig), (std::vector<std::string>{"track 0 0 100 4", "bar 0 0 100.0 4", "track 0 0 100 4",
                                                          "bar 0 0 60.0 4", "track 0 0 100 4", "bar 0 0 60.0 4",
                                                          "track 0 0 100 4", "bar 0 0 0.0 4"}));
  EXPECT_NE(fig->find("<table><tr><th>class</th><th>errors</th></tr><tr><td>other</td><td>5</td></tr>"
                      "<tr><td>command_failed</td><td>3</td></tr><tr><td>tool_use_error</td><td>3</td></tr>"
                      "<tr><td>odd</td><td>0</td></tr></table>"),
            std::string::npos);

  // A missing map, an empty one and an array share one warning; a map of zeros has its own.
  struct Case {
    const char* fold;
    const char* warning;
  } cases[] = {
      {R"({})", "no tool-error chart: the fold holds no tool_errors map"},
      {R"({"activity":{"tool_errors":{}}})", "no tool-error chart: the fold holds no tool_errors map"},
      {R"({"activity":{"tool_errors":[1]}})", "no tool-error chart: the fold holds no tool_errors map"},
      {R"({"activity":{"tool_errors":{"a":0,"b":0}}})", "no tool-error chart: the tool_errors map is all zero"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> w;
    EXPECT_FALSE(tool_errors_chart(chart_fold(c.fold), "s", w)) << c.fold;
    EXPECT_EQ(w, std::vector<std::string>{c.warning}) << c.fold;
  }
}

// Inner dashes are kept one per character, so " & " gives three, while those at the ends are
// trimmed. In the third case the two bytes C3 84 are one character and make a single dash, which
// is then trimmed. The escape stops after 84 because "r" is not a hex digit.
TEST(ChartText, SlugAndDisplayOpt) {
  struct Case {
    const char* text;
    const char* slug;
  } cases[] = {
      {"Tool errors: 2", "tool-errors--2"},
      {"Tool use & errors", "tool-use---errors"},
      {"\xc3\x84rger", "rger"},
      {"  Mixed CASE 42!  ", "mixed-case-42"},
      {"***", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.text), c.slug) << c.text;
  EXPECT_EQ(display_opt(std::nullopt), "unknown");
  EXPECT_EQ(display_opt(0), "0");
  // The largest 64-bit value must print exactly, which would fail if it passed through a double or
  // a signed type.
  EXPECT_EQ(display_opt(18446744073709551615ull), "18446744073709551615");
}

// Builds a JSON array of n zeros with value placed at index at. The value is raw JSON text, so a
// test can insert a fraction or a negative number as easily as a count. An index of n or more
// leaves just zeros.
std::string hours_json(std::size_t n, std::size_t at, const char* value) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + (i == at ? value : "0");
  return s + "]";
}

// The first fold feeds all five figures, so no warning may appear; the second is empty, so each
// figure must warn.
TEST(UsageBlock, FiveFiguresInOrderEachOptional) {
  const Json full = chart_fold(
      R"({"populations":{"scanned":9},"daily":[{"date":"d","harness":"claude","sessions":2,"operator_turns":3}],
          "hours":{"operator_turns":)" + hours_json(24, 9, "7") + R"(,"utc_offset":"+02:00"},
          "response_time":{"n":4,"buckets":{"1-2m":1,"10-30s":"x","2-10s":3}},
          "activity":{"tool_errors":{"a":1}}})");
  std::vector<std::string> warnings;
  const auto block = usage_block(full, warnings);
  ASSERT_TRUE(block);
  // The message after << is evaluated just when the check fails, which is when the list has a
  // front element.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_TRUE(block->starts_with("<section id=\"usage\"><figure>"));
  EXPECT_TRUE(block->ends_with("</figure></section>"));
  // Each caption has to be found further on than the one before, which fixes the order of the
  // figures.
  std::size_t last = 0;
  for (const char* caption :
       {"Sessions per day by harness, all 9 scanned sessions", "Operator turns per day by harness, all 9 scanned sessions",
        "Operator messages by hour of day, hours in +02:00, all 9 scanned sessions",
        "Operator response time (4 gaps), all 9 scanned sessions", "Tool errors by class, all 9 scanned sessions"}) {
    const auto at = block->find(caption);
    ASSERT_NE(at, std::string::npos) << caption;
    EXPECT_GT(at, last) << caption;
    last = at;
  }
  EXPECT_NE(block->find("aria-label=\"Operator messages by hour of day; largest hour 7\""), std::string::npos);
  // Hours are padded to two digits, and index 9 of the series is hour 09.
  EXPECT_NE(block->find("<tr><td>09</td><td>7</td></tr>"), std::string::npos);
  // Buckets in the fold's key order; a text value counts 0 but keeps its column and row.
  EXPECT_NE(block->find("<table><tr><th>gap</th><th>gaps</th></tr><tr><td>1-2m</td><td>1</td></tr>"
                        "<tr><td>10-30s</td><td>0</td></tr><tr><td>2-10s</td><td>3</td></tr></table>"),
            std::string::npos);
  EXPECT_NE(block->find("aria-label=\"Operator response time; largest bucket 3\""), std::string::npos);

  std::vector<std::string> none;
  EXPECT_FALSE(usage_block(chart_fold("{}"), none));
  // The daily series is reported twice because two figures read it, each under its own name. The
  // warnings come in the order of the figures.
  EXPECT_EQ(none, (std::vector<std::string>{
                      "no sessions-per-day chart: the fold holds no daily series",
                      "no operator-turns-per-day chart: the fold holds no daily series",
                      "no hour-of-day chart: the fold holds no 24-bucket hours series",
                      "no response-time chart: the fold holds no response_time buckets",
                      "no tool-error chart: the fold holds no tool_errors map"}));
}

// Each fold holds just one series, and that one is unusable. The figure under test warns for its
// own reason and the other four because their data is absent.
TEST(UsageBlock, HourAndResponseSeriesTheFiguresRefuse) {
  struct Case {
    std::string fold;
    const char* warning;
  } cases[] = {
      {R"({"hours":{"operator_turns":)" + hours_json(23, 1, "1") + "}}",
       "no hour-of-day chart: the fold holds no 24-bucket hours series"},
      {R"({"hours":{"operator_turns":)" + hours_json(25, 1, "1") + "}}",
       "no hour-of-day chart: the fold holds no 24-bucket hours series"},
      {R"({"hours":{"operator_turns":)" + hours_json(24, 1, "1.5") + "}}",
       "no hour-of-day chart: the fold holds no 24-bucket hours series"},
      {R"({"hours":{"operator_turns":)" + hours_json(24, 1, "-1") + "}}",
       "no hour-of-day chart: the fold holds no 24-bucket hours series"},
      {R"({"hours":{"operator_turns":)" + hours_json(24, 1, "0") + "}}", "no hour-of-day chart: the hours series is all zero"},
      {R"({"response_time":{"buckets":{}}})", "no response-time chart: the buckets are empty or all zero"},
      {R"({"response_time":{"buckets":{"a":0,"b":"3"}}})", "no response-time chart: the buckets are empty or all zero"},
      {R"({"response_time":{"buckets":[1]}})", "no response-time chart: the fold holds no response_time buckets"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    usage_block(chart_fold(c.fold), warnings);
    // The position in the list varies with the figure under test, so the warning is searched for,
    // and the total of five is checked separately.
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), c.warning), warnings.end()) << c.fold;
    EXPECT_EQ(warnings.size(), 5u) << c.fold;
  }
  // Without an offset text the caption says so.
  std::vector<std::string> w;
  // A single usable figure is enough for a block. The fold has no scanned count either, so the
  // subtitle also says "unknown".
  const auto block = usage_block(chart_fold(R"({"hours":{"operator_turns":)" + hours_json(24, 0, "2") + "}}"), w);
  ASSERT_TRUE(block);
  EXPECT_NE(block->find("Operator messages by hour of day, hours in unknown, all unknown scanned sessions"),
            std::string::npos);
}

// The items cover the choice of share: "build & test" has both and takes 62.5 from metrics,
// "eighth" has metrics without a share and falls back to its own 12.5, and "none" has a text share
// and counts as 0. "big" and "neg" keep 140 and -3 in the label although their bars stop at 100
// and 0.
TEST(CategoryFigure, SharesInShortestFormWithClampedWidths) {
  std::vector<std::string> warnings;
  const auto fig = category_figure(chart_fold(R"({"categories":{"judged":12,"items":[
      {"name":"build & test","metrics":{"share_pct":62.5},"share_pct":10},
      {"name":"big","share_pct":140},
      {"name":"neg","share_pct":-3},
      {"share_pct":40},
      {"name":"eighth","metrics":{"sessions":1},"share_pct":12.5},
      {"name":"none","share_pct":"9"}]}})"),
                                   warnings);
  ASSERT_TRUE(fig);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(fig->starts_with("<figure><figcaption>Category distribution, 12 judged sessions</figcaption>"));
  for (const char* piece : {"<div class=\"label\">build &amp; test (62.5%)</div><svg role=\"img\" "
                            "aria-label=\"build &amp; test: 62.5%\"",
                            "<div class=\"label\">big (140%)</div>", "<div class=\"label\">neg (-3%)</div>",
                            "<div class=\"label\">? (40%)</div>", "<div class=\"label\">eighth (12.5%)</div>",
                            "<div class=\"label\">none (0%)</div>"})
    EXPECT_NE(fig->find(piece), std::string::npos) << piece;
  std::vector<std::string> widths;
  for (const auto& r : chart_rects(*fig))
    if (r.starts_with("bar ")) widths.push_back(r.substr(8, r.size() - 10));
  EXPECT_EQ(widths, (std::vector<std::string>{"62.5", "100.0", "0.0", "40.0", "12.5", "0.0"}));

  // A missing items list, one that is not an array and an empty one are refused with the same
  // warning.
  for (const char* f : {R"({})", R"({"categories":{}})", R"({"categories":{"items":{}}})", R"({"categories":{"items":[]}})"}) {
    std::vector<std::string> w;
    EXPECT_FALSE(category_figure(chart_fold(f), w)) << f;
    EXPECT_EQ(w, std::vector<std::string>{"no category chart: the fold holds no categories items"}) << f;
  }
}

}  // namespace
}  // namespace jiv::intel_html
