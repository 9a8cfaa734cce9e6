/*
 * Holds small filters, orderings and text rules that work only on their arguments and keep no
 * state. The filters preserve input order, so callers can rely on positions and on the first
 * match. JSON input is checked for its type before it is read, and entries of the wrong shape are
 * passed over instead of raising an error.
 */
#include "gates/acceptance/shared_rules.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/text.h"

namespace jiv::acceptance_evidence {

std::vector<AcceptanceBinding> bindings_of_key(const std::vector<AcceptanceBinding>& bindings, std::string_view key) {
  std::vector<AcceptanceBinding> out;
  for (const auto& b : bindings)
    if (b.probe_key == key) out.push_back(b);
  return out;
}

std::vector<AcceptanceBinding> done_probe_bindings(const std::vector<AcceptanceBinding>& bindings) {
  return bindings_of_key(bindings, "done_probes");
}

bool has_done_probe_binding(const std::vector<AcceptanceBinding>& bindings) {
  return std::any_of(bindings.begin(), bindings.end(),
                     [](const AcceptanceBinding& b) { return b.probe_key == "done_probes"; });
}

bool any_satisfied(const std::vector<json_text::Json>& coverage) {
  return std::any_of(coverage.begin(), coverage.end(), [](const json_text::Json& row) {
    auto it = row.find("status");
    // The string check must come before get_ref, which throws on another type. The match is exact,
    // so "Satisfied" does not count.
    return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == "satisfied";
  });
}

std::vector<std::string> comma_list_fallback(std::string_view text) {
  std::vector<std::string> items;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = text.find(',', from);
    // For " x ,, y" the pieces are " x ", "" and " y", which leaves "x" and "y". The piece after
    // the last comma is handled before the loop ends.
    std::string item = unquote_scalar(text.substr(from, comma == std::string_view::npos ? text.npos : comma - from));
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return items;
}

std::vector<std::string> verdict_diagnostic_lines(const json_text::Json& diagnostics) {
  std::vector<std::string> lines;
  if (!diagnostics.is_array()) return lines;
  for (const auto& d : diagnostics)
    if (d.is_string() && !text::trim(d.get_ref<const std::string&>(), text::Blanks::Unicode).empty())
      lines.push_back("verdict: " + d.get<std::string>());
  return lines;
}

void sort_by_name(std::vector<std::filesystem::path>& entries) {
  std::sort(entries.begin(), entries.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.filename().native() < b.filename().native();
  });
}

void sort_reports(std::vector<Report>& reports) {
  // A report at 4 s and 999999999 ns comes before one at 5 s and 1 ns, as nanoseconds count only
  // between equal seconds. The path makes the order of equal times repeatable.
  std::stable_sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) {
    if (a.mtime_s != b.mtime_s) return a.mtime_s < b.mtime_s;
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
    return a.path < b.path;
  });
}

void keep_decided(std::vector<Report>& reports) {
  std::erase_if(reports, [](const Report& r) { return r.verdict != "PASS" && r.verdict != "FAIL"; });
}

std::vector<json_text::Json> rulings_of(const std::vector<json_text::Json>& rows) {
  std::vector<json_text::Json> kept;
  for (const auto& row : rows) {
    auto it = row.find("text");
    // An empty `text` still counts; only a missing one or another type drops the row.
    if (it != row.end() && it->is_string()) kept.push_back(row);
  }
  return kept;
}

}  // namespace jiv::acceptance_evidence
