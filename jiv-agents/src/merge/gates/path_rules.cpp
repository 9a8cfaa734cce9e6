/*
 * Pure selection and ordering rules over text, paths and JSON that is already in memory; nothing
 * here runs a command or reads a file. The documentation test feeds the overlap computation, which
 * relies on sorted sets, while the other functions stand alone. Trimming differs on purpose:
 * listings are trimmed here, whereas overlap compares its paths as given.
 */
#include "merge/gates/path_rules.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text/text.h"

namespace jiv::merge_gates {

std::vector<std::string> pr_file_lines(std::string_view listing) {
  std::vector<std::string> out;
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    // Without a newline nl is npos, and substr then takes the whole rest as the last line.
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    // Also removes the "\r" of a CRLF listing.
    line = text::trim(line, text::Blanks::Unicode);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

bool is_doc_path(std::string_view path) {
  path = text::trim(path, text::Blanks::Unicode);
  if (path.starts_with("./")) path.remove_prefix(2);
  if (path.empty()) return false;
  return path.ends_with(".md") || path.starts_with("docs/");
}

std::vector<std::string> overlaps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Two changes to the same document do not invalidate each other's CI.
  auto code_paths = [](const std::vector<std::string>& list) {
    // The set sorts and removes duplicates; set_intersection needs both inputs sorted.
    std::set<std::string> out;
    for (const auto& p : list)
      if (!is_doc_path(p)) out.insert(p);
    return out;
  };
  const auto sa = code_paths(a), sb = code_paths(b);
  std::vector<std::string> out;
  std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(out));
  return out;
}

std::vector<json_text::Json> ledger_entries_of_pr(const std::vector<json_text::Json>& entries, std::uint64_t pr) {
  std::vector<json_text::Json> out;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto it = e.find("pr_number");
    if (it == e.end() || !it->is_number_integer()) continue;
    // Signed values are checked for >= 0 before the cast, since -1 would otherwise turn into a
    // huge unsigned number.
    const bool match = it->is_number_unsigned() ? it->get<std::uint64_t>() == pr
                                                : it->get<std::int64_t>() >= 0 &&
                                                      static_cast<std::uint64_t>(it->get<std::int64_t>()) == pr;
    if (match) out.push_back(e);
  }
  return out;
}

std::vector<std::string> origin_segments(std::string_view url) {
  url = text::trim(url, text::Blanks::Unicode);
  while (url.ends_with('/')) url.remove_suffix(1);
  // Has to follow the slash loop, or "tools.git/" would keep its suffix.
  if (url.ends_with(".git")) url.remove_suffix(4);
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last segment is closed too.
  for (std::size_t i = 0; i <= url.size(); ++i) {
    if (i == url.size() || url[i] == '/' || url[i] == ':') {
      if (i > start) out.emplace_back(url.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::filesystem::path> in_shot_order(std::vector<std::filesystem::path> entries) {
  // Only file names are compared, so equal names from different directories keep their input
  // order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
    return x.filename().string() < y.filename().string();
  });
  return entries;
}

}  // namespace jiv::merge_gates
