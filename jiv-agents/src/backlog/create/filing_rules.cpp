/*
 * Turns the closest matches of a similarity search into a short warning on standard error, so that
 * whoever files a node sees likely duplicates. Each match brings its id and score; its status,
 * title and pull-request number are looked up by id in the caller's rows. Building the text is
 * separate from printing it, and with no match the text is empty and nothing is printed.
 */
#include "backlog/create/filing_rules.h"

#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "backlog/relatedness/relatedness.h"
#include "base/text/text.h"

namespace jiv::backlog::create_cli {

using json_text::Json;

namespace {

constexpr std::size_t kTitleCut = 60;

const Json* row_with_id(const std::vector<Json>& rows, std::string_view id) {
  for (const Json& r : rows)
    if (r.is_object())
      if (auto it = r.find("id"); it != r.end() && it->is_string() && it->get_ref<const std::string&>() == id)
        return &r;
  return nullptr;
}

// A null row, a missing key and a value that is not text all give the fallback, so an incomplete
// row still gets its line.
std::string text_member(const Json* row, std::string_view key, std::string_view fallback) {
  if (!row) return std::string(fallback);
  auto it = row->find(key);
  return it != row->end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

std::string similar_nodes_warning(const Json& new_row, const std::vector<Json>& rows, std::string_view new_id) {
  auto similar = relatedness::similar_nodes(new_row, rows, 3);
  if (similar.empty()) return {};
  std::string out = fmt::format("dedup: {} similar existing node(s) for {}:\n", similar.size(), new_id);
  for (const auto& c : similar) {
    const Json* row = row_with_id(rows, c.id);
    std::string status = text_member(row, "status", "?");
    std::string title(text::trim(text_member(row, "title", ""), text::Blanks::Unicode));
    std::string shown(text::first_code_points(title, kTitleCut));
    // Both sizes are in bytes although the cut is in code points; a smaller size still means that
    // something was dropped.
    if (shown.size() < title.size()) shown += "...";
    std::string pr;
    if (row)
      if (auto it = row->find("pr_number"); it != row->end() && it->is_number_integer())
        // An integer past the signed 64-bit range is no pull-request number.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
          pr = fmt::format("  PR#{}", it->dump());
    // The status is padded to ten columns, so idea is followed by six spaces before the score.
    out += fmt::format("  {}  {:<10}{:.2f}{}  \"{}\"\n", c.id, status, c.score, pr, shown);
  }
  out += "consolidate: `jiv backlog supersede` / `jiv backlog update` the existing node\n";
  return out;
}

void warn_similar_nodes(const Json& new_row, const std::vector<Json>& rows, std::string_view new_id) {
  std::string text = similar_nodes_warning(new_row, rows, new_id);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace jiv::backlog::create_cli
