#pragma once
// The pieces of the intel report page: the figures drawn from the saved fold,
// the Markdown renderer with its scrub counts, and the page's assembly, writes
// and pruning. Every outside text is escaped before markup is added around it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::intel_html {

using Json = json_text::Json;

// ---- Charts ----

/// One stacked part of a column: its style class and its value.
struct Segment {
  std::string cls;
  std::uint64_t value = 0;
};
using Column = std::vector<Segment>;

/// The stacked-column figure in a 100x40 view box; `maximum` (at least 1)
/// fills the full height. Legend, aria label, caption and table go in as given.
std::string columns_svg(const std::vector<Column>& columns, std::string_view legend, std::string_view aria,
                        std::string_view caption, std::string_view table, std::uint64_t maximum);
/// Sessions or operator turns per day by harness (`metric` "sessions" or
/// "operator_turns"); none, with one warning appended, when it cannot be drawn.
std::optional<std::string> daily_chart(const Json& fold, std::string_view metric, std::string_view title,
                                       std::string_view subtitle, std::vector<std::string>& warnings);
/// Tool errors by class as bar rows; none, with one warning, when it cannot be drawn.
std::optional<std::string> tool_errors_chart(const Json& fold, std::string_view subtitle,
                                             std::vector<std::string>& warnings);
/// The number, or "unknown".
std::string display_opt(std::optional<std::uint64_t> value);
/// An anchor id: ASCII letters lower-cased, digits kept, every other character
/// one "-", hyphens trimmed from both ends.
std::string slug(std::string_view text);

/// The usage block: up to five figures in a `section#usage`; none when no figure exists.
std::optional<std::string> usage_block(const Json& fold, std::vector<std::string>& warnings);
/// The category distribution figure; none, with one warning, without category items.
std::optional<std::string> category_figure(const Json& fold, std::vector<std::string>& warnings);

/// A count of the fold: a non-negative JSON integer at `path`, else none.
std::optional<std::uint64_t> count_at(const Json& fold, std::initializer_list<std::string_view> path);

// ---- Markdown ----

/// Renders one report body, scrubbing what it renders and counting it.
struct Renderer {
  std::vector<std::string> warnings;
  std::optional<std::string> title;
  std::optional<std::string> section;
  std::optional<std::string> figures;
  const Json* fold = nullptr;
  std::uint64_t secrets_scrubbed = 0;
  std::uint64_t paths_scrubbed = 0;
  std::uint64_t blocks_omitted = 0;
  std::uint64_t quotes_omitted = 0;
  bool in_categories = false;

  /// The body's HTML: its lines' pieces joined by line feeds.
  std::string render_body(std::string_view markdown);
  /// One line's inline Markdown: scrubbed, escaped, then code, bold and links.
  std::string text_node(std::string_view text);
};

/// Appends the collected paragraph lines as one `<p>` and empties the buffer.
void flush_para(std::vector<std::string>& para, std::vector<std::string>& out, Renderer& renderer);

// ---- Page ----

struct RenderOutcome {
  std::filesystem::path dated;
  std::filesystem::path latest;
  std::vector<std::string> warnings;
};

/// Reads the report and its fold, renders the page and writes it as the dated
/// page and `latest.html`, then prunes old dated pages.
Result<RenderOutcome, std::string> render_report(const std::filesystem::path& report);
/// Removes all but the twelve newest dated pages of `dir`; returns how many went.
std::size_t prune_stamped(const std::filesystem::path& dir, std::ostream& err);
/// The string `date` values of the fold's `daily` rows, in array order.
std::vector<std::string> day_range(const Json& fold);

}  // namespace jiv::intel_html
