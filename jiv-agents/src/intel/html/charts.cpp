/*
 * Turns a JSON fold into HTML figures made of SVG bars and a caption, most with a data table as
 * well. Each figure builder looks up its own series and, if it can't be drawn, appends one warning
 * to the caller's list and returns nullopt. The daily, hour and response figures collect columns
 * and hand them to columns_svg, while the tool-error and category figures stack rows from bar_row.
 * usage_block joins five of these figures in a fixed order; category_figure is separate. Both
 * drawing helpers insert text as given, so fold text must be escaped before it reaches them.
 */
#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <map>

#include "drivers/claude/messaging.h"
#include "intel/html/report.h"
#include "intel/html/internal/fold_values.h"

namespace jiv::intel_html {

namespace {

using claude_ask::html_escape_quote;

std::string fixed2(double v) { return fmt::format("{:.2f}", v); }
std::string fixed1(double v) { return fmt::format("{:.1f}", v); }

using fold_values::as_count;
using fold_values::member;

// Names the CSS class that colours a harness. Harnesses other than the two named ones share col-o,
// so two of them in one chart look alike and differ only in the legend text and table.
const char* harness_class(std::string_view harness) {
  if (harness == "claude") return "col-c";
  if (harness == "codex") return "col-x";
  return "col-o";
}

// One labelled bar row of the tool-error and category figures.
std::string bar_row(std::string_view label, std::string_view aria, std::string_view width) {
  // The view box is 100 units wide, so width is a percentage already formatted as text. The label
  // and aria text go in unescaped and must arrive as valid HTML.
  return fmt::format(
      "<div class=\"cat\"><div class=\"label\">{}</div><svg role=\"img\" aria-label=\"{}\" viewBox=\"0 0 100 4\" "
      "preserveAspectRatio=\"none\"><rect class=\"track\" x=\"0\" y=\"0\" width=\"100\" height=\"4\"/>"
      "<rect class=\"bar\" x=\"0\" y=\"0\" width=\"{}\" height=\"4\"/></svg></div>",
      label, aria, width);
}

// The shortest decimal that reads back as `v`, never with an exponent.
std::string shortest(double v) {
  // Fixed notation can be long: the largest double has 309 digits and the smallest ones need over
  // 300 zeros after the point. 400 bytes hold either, with the sign.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Draws one column per hour. The series must have exactly 24 entries because the index of an entry
// is its hour.
std::optional<std::string> hour_figure(const Json& fold, std::string_view subtitle, std::vector<std::string>& warnings) {
  const Json* turns = member(member(&fold, "hours"), "operator_turns");
  std::vector<std::uint64_t> counts;
  // An entry that as_count refuses is not pushed, so a single bad value leaves 23 counts and the
  // check below rejects the whole series. Keeping the rest would shift later hours by one.
  if (turns != nullptr && turns->is_array() && turns->size() == 24)
    for (const auto& v : *turns)
      if (const auto c = as_count(&v)) counts.push_back(*c);
  if (counts.size() != 24) {
    warnings.emplace_back("no hour-of-day chart: the fold holds no 24-bucket hours series");
    return std::nullopt;
  }
  const std::uint64_t maximum = *std::max_element(counts.begin(), counts.end());
  if (maximum == 0) {
    warnings.emplace_back("no hour-of-day chart: the hours series is all zero");
    return std::nullopt;
  }
  // The offset only labels the caption; the counts are not shifted by it. A missing or non-text
  // offset reads "unknown" and does not stop the chart.
  const Json* offset = member(member(&fold, "hours"), "utc_offset");
  const std::string offset_text = offset != nullptr && offset->is_string() ? offset->get<std::string>() : "unknown";
  std::vector<Column> columns;
  std::string table = "<table><tr><th>hour</th><th>operator turns</th></tr>";
  for (std::size_t h = 0; h < 24; ++h) {
    columns.push_back({{"bar", counts[h]}});
    table += fmt::format("<tr><td>{:02}</td><td>{}</td></tr>", h, counts[h]);
  }
  table += "</table>";
  // The caption is escaped because the offset is free text from the fold. The aria text holds just
  // fixed words and a number.
  return columns_svg(columns, "", fmt::format("Operator messages by hour of day; largest hour {}", maximum),
                     html_escape_quote(fmt::format("Operator messages by hour of day, hours in {}, {}", offset_text, subtitle)),
                     table, maximum);
}

// Draws one column per bucket, in the order the fold's object yields its keys. Unlike the hour
// series, a value that is not a count becomes 0 and keeps its place, since each bucket carries its
// own label.
std::optional<std::string> response_figure(const Json& fold, std::string_view subtitle,
                                           std::vector<std::string>& warnings) {
  const Json* rt = member(&fold, "response_time");
  const Json* buckets = member(rt, "buckets");
  if (buckets == nullptr || !buckets->is_object()) {
    warnings.emplace_back("no response-time chart: the fold holds no response_time buckets");
    return std::nullopt;
  }
  std::vector<Column> columns;
  std::string rows;
  std::uint64_t maximum = 0;
  for (const auto& [label, value] : buckets->items()) {
    const std::uint64_t c = as_count(&value).value_or(0);
    maximum = std::max(maximum, c);
    columns.push_back({{"bar", c}});
    rows += fmt::format("<tr><td>{}</td><td>{}</td></tr>", html_escape_quote(label), c);
  }
  // Also catches an empty buckets object, where the loop never ran and the maximum is still 0.
  if (maximum == 0) {
    warnings.emplace_back("no response-time chart: the buckets are empty or all zero");
    return std::nullopt;
  }
  const std::string table = "<table><tr><th>gap</th><th>gaps</th></tr>" + rows + "</table>";
  return columns_svg(columns, "", fmt::format("Operator response time; largest bucket {}", maximum),
                     html_escape_quote(fmt::format("Operator response time ({} gaps), {}",
                                                   display_opt(as_count(member(rt, "n"))), subtitle)),
                     table, maximum);
}

}  // namespace

// Walks the keys one level at a time. A missing step yields a null pointer that member and
// as_count accept, so a broken path ends as nullopt.
std::optional<std::uint64_t> count_at(const Json& fold, std::initializer_list<std::string_view> path) {
  const Json* v = &fold;
  for (const auto key : path) v = member(v, key);
  return as_count(v);
}

// Lays the columns side by side in a 100 by 40 box, each with a full-height track behind its
// stacked segments. maximum is the value that fills the height, so it should be at least the
// largest column total, or bars leave the box.
std::string columns_svg(const std::vector<Column>& columns, std::string_view legend, std::string_view aria,
                        std::string_view caption, std::string_view table, std::uint64_t maximum) {
  // An empty list counts as one column, which avoids a division by zero.
  const double slot = 100.0 / static_cast<double>(std::max<std::size_t>(columns.size(), 1));
  // A gap of 0.6 separates columns. Two columns have slots of 50 and widths of 49.40. Beyond 100
  // columns the remainder falls under 0.4, so the width stays at 0.4 to keep the bars visible.
  const double width = std::max(slot - 0.6, 0.4);
  const double max = static_cast<double>(std::max<std::uint64_t>(maximum, 1));
  std::string rects;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string x = fixed2(static_cast<double>(i) * slot);
    const std::string w = fixed2(width);
    rects += fmt::format("<rect class=\"track\" x=\"{}\" y=\"0\" width=\"{}\" height=\"40\"/>", x, w);
    // Sum of the raw values already stacked in this column; the next segment starts above it.
    double below = 0;
    for (const auto& seg : columns[i]) {
      if (seg.value == 0) continue;
      const double v = static_cast<double>(seg.value);
      // A nonzero value gets at least 0.5 of height: 1 of 1000 would be 0.04 and vanish.
      const double h = std::max(v / max * 40.0, 0.5);
      // SVG y grows downwards, so the top edge is measured from 40. With a maximum of 4, a segment
      // of 3 has height 30 and y 10; a segment of 1 above it has height 10 and y 0.
      const double y = 40.0 - (below / max * 40.0) - h;
      rects += fmt::format("<rect class=\"{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>", seg.cls, x, fixed2(y), w,
                           fixed2(h));
      below += v;
    }
  }
  return fmt::format(
      "<figure>{}<svg role=\"img\" aria-label=\"{}\" viewBox=\"0 0 100 40\" preserveAspectRatio=\"none\">{}</svg>"
      "<figcaption>{}</figcaption><details><summary>Data</summary>{}</details></figure>",
      legend, aria, rects, caption, table);
}

// Stacks the harness counts of each date into one column. metric is the key read from each row,
// and it also picks the chart name used in the warnings.
std::optional<std::string> daily_chart(const Json& fold, std::string_view metric, std::string_view title,
                                       std::string_view subtitle, std::vector<std::string>& warnings) {
  const std::string name = metric == "sessions" ? "sessions-per-day" : "operator-turns-per-day";
  const Json* daily = member(&fold, "daily");
  if (daily == nullptr || !daily->is_array()) {
    warnings.push_back(fmt::format("no {} chart: the fold holds no daily series", name));
    return std::nullopt;
  }
  // Date, then harness, then sum. The map sorts dates as text, which is calendar order for
  // YYYY-MM-DD. A date without rows gets no column, so gaps in the series are not shown.
  std::map<std::string, std::map<std::string, std::uint64_t>> days;
  for (const auto& row : *daily) {
    const Json* date = member(&row, "date");
    const Json* harness = member(&row, "harness");
    const auto count = as_count(member(&row, metric));
    // One bad row refuses the whole chart, since leaving it out would show totals that are too low
    // without saying so.
    if (date == nullptr || !date->is_string() || harness == nullptr || !harness->is_string() || !count) {
      warnings.push_back(fmt::format("no {} chart: daily row is missing or mistyped", name));
      return std::nullopt;
    }
    // Rows with the same date and harness are added together.
    days[date->get<std::string>()][harness->get<std::string>()] += *count;
  }
  std::uint64_t maximum = 0;
  std::vector<std::string> harnesses;
  for (const auto& [date, sums] : days) {
    std::uint64_t total = 0;
    for (const auto& [h, v] : sums) {
      total += v;
      if (std::find(harnesses.begin(), harnesses.end(), h) == harnesses.end()) harnesses.push_back(h);
    }
    // The scale follows the largest daily total, not the largest single harness, because the
    // segments are stacked.
    maximum = std::max(maximum, total);
  }
  if (maximum == 0) {
    warnings.push_back(fmt::format("no {} chart: the daily series is all zero", name));
    return std::nullopt;
  }
  // Sorting fixes one order for the legend, the table headings and the segments, whatever the row
  // order in the fold. The first name ends up at the bottom of each stack.
  std::sort(harnesses.begin(), harnesses.end());
  std::string legend = "<div class=\"legend\">";
  std::string table = "<table><tr><th>date</th>";
  for (const auto& h : harnesses) {
    legend += fmt::format("<i class=\"{}\"></i>{}", harness_class(h), html_escape_quote(h));
    table += "<th>" + html_escape_quote(h) + "</th>";
  }
  legend += "</div>";
  table += "</tr>";
  std::vector<Column> columns;
  for (const auto& [date, sums] : days) {
    Column col;
    table += "<tr><td>" + html_escape_quote(date) + "</td>";
    for (const auto& h : harnesses) {
      const auto it = sums.find(h);
      // A harness absent on a date gets 0, which keeps the table cells under their headings;
      // columns_svg draws nothing for it.
      const std::uint64_t v = it == sums.end() ? 0 : it->second;
      col.push_back({harness_class(h), v});
      table += fmt::format("<td>{}</td>", v);
    }
    table += "</tr>";
    columns.push_back(std::move(col));
  }
  table += "</table>";
  return columns_svg(columns, legend, html_escape_quote(fmt::format("{}; largest day {}", title, maximum)),
                     html_escape_quote(fmt::format("{}, {}", title, subtitle)), table, maximum);
}

// Draws one horizontal bar per error class, scaled to the largest count. Values that are not
// counts become 0 and keep their row.
std::optional<std::string> tool_errors_chart(const Json& fold, std::string_view subtitle,
                                             std::vector<std::string>& warnings) {
  const Json* errors = member(member(&fold, "activity"), "tool_errors");
  if (errors == nullptr || !errors->is_object() || errors->empty()) {
    warnings.emplace_back("no tool-error chart: the fold holds no tool_errors map");
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  for (const auto& [cls, value] : errors->items()) pairs.emplace_back(cls, as_count(&value).value_or(0));
  // Largest count first; equal counts go by class name, so the order does not depend on the fold's
  // key order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // The sort put the largest count in front, and the empty check above guarantees that a front
  // element exists.
  const std::uint64_t maximum = pairs.front().second;
  if (maximum == 0) {
    warnings.emplace_back("no tool-error chart: the tool_errors map is all zero");
    return std::nullopt;
  }
  std::string rows;
  std::string table = "<table><tr><th>class</th><th>errors</th></tr>";
  for (const auto& [cls, count] : pairs) {
    const std::string name = html_escape_quote(cls);
    // With a maximum of 5, a count of 3 gives a width of 60.0.
    rows += bar_row(fmt::format("{} ({})", name, count), fmt::format("{}: {} errors", name, count),
                    fixed1(static_cast<double>(count) / static_cast<double>(maximum) * 100.0));
    table += fmt::format("<tr><td>{}</td><td>{}</td></tr>", name, count);
  }
  table += "</table>";
  return fmt::format("<figure><figcaption>Tool errors by class, {}</figcaption>{}<details><summary>Data</summary>{}</details></figure>",
                     html_escape_quote(subtitle), rows, table);
}

// Keeps a missing count distinct from a real zero, which prints as "0".
std::string display_opt(std::optional<std::uint64_t> value) { return value ? std::to_string(*value) : "unknown"; }

// Lowercases ASCII letters, keeps digits and turns each other character into "-". Runs are not
// merged, so "Tool errors: 2" becomes "tool-errors--2" with one dash for the colon and one for the
// space.
std::string slug(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(ch);
    // A multi-byte character is one "-": only its lead byte makes one.
    else if ((c & 0xC0) != 0x80) out.push_back('-');
  }
  // Dashes at both ends are trimmed. Text without an ASCII letter or digit has nothing left and
  // gives an empty string.
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// Figures that could not be built are left out. The section is dropped when none remain, and the
// warnings say why.
std::optional<std::string> usage_block(const Json& fold, std::vector<std::string>& warnings) {
  const std::string subtitle = fmt::format("all {} scanned sessions", display_opt(count_at(fold, {"populations", "scanned"})));
  std::string figures;
  // A braced list is evaluated from left to right, so this order sets both the order of the
  // figures and the order of their warnings.
  for (auto f : {daily_chart(fold, "sessions", "Sessions per day by harness", subtitle, warnings),
                 daily_chart(fold, "operator_turns", "Operator turns per day by harness", subtitle, warnings),
                 hour_figure(fold, subtitle, warnings), response_figure(fold, subtitle, warnings),
                 tool_errors_chart(fold, subtitle, warnings)})
    if (f) figures += *f;
  if (figures.empty()) return std::nullopt;
  return "<section id=\"usage\">" + figures + "</section>";
}

// Draws one bar per category in the order of the items. Shares are percentages already, so bars
// are not scaled to the largest, and a list of zero shares is still drawn.
std::optional<std::string> category_figure(const Json& fold, std::vector<std::string>& warnings) {
  const Json* items = member(member(&fold, "categories"), "items");
  if (items == nullptr || !items->is_array() || items->empty()) {
    warnings.emplace_back("no category chart: the fold holds no categories items");
    return std::nullopt;
  }
  std::string rows;
  for (const auto& item : *items) {
    const Json* name_v = member(&item, "name");
    const std::string name = html_escape_quote(name_v != nullptr && name_v->is_string() ? name_v->get<std::string>() : "?");
    double share = 0;
    const Json* metrics = member(&item, "metrics");
    const Json* m_share = member(metrics, "share_pct");
    const Json* own = member(&item, "share_pct");
    // A numeric share under metrics wins over the item's own share_pct. If neither is a number the
    // share stays 0.
    if (metrics != nullptr && m_share != nullptr && m_share->is_number()) share = m_share->get<double>();
    else if (own != nullptr && own->is_number()) share = own->get<double>();
    const std::string pct = shortest(share);
    // The text shows the share as it is while the bar is limited to 0 to 100, so 140 reads "140%"
    // with a full bar. Adding 0.0 turns a negative zero into plain zero, which would otherwise
    // print as "-0.0".
    rows += bar_row(fmt::format("{} ({}%)", name, pct), fmt::format("{}: {}%", name, pct),
                    fixed1(std::clamp(share, 0.0, 100.0) + 0.0));
  }
  return fmt::format("<figure><figcaption>Category distribution, {} judged sessions</figcaption>{}</figure>",
                     display_opt(count_at(fold, {"categories", "judged"})), rows);
}

}  // namespace jiv::intel_html
