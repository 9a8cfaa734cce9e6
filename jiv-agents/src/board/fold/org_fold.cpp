#include "board/fold/org_fold.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/text/text.h"

namespace jiv::org_fold {

namespace {

const std::string* text_member(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::vector<std::string> scope_entries(std::string_view scope) {
  std::vector<std::string> entries;
  while (true) {
    const auto comma = scope.find(',');
    const auto piece = text::trim(scope.substr(0, comma), text::Blanks::Unicode);
    if (!piece.empty()) entries.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    scope.remove_prefix(comma + 1);
  }
  return entries;
}

// An entry as a message quotes it: \n \t \r as such, other controls as \u{hex}.
std::string entry_quoted(std::string_view entry) {
  std::string out = text::debug_quoted(entry);
  // debug_quoted writes NUL as \0; a scope entry shows it as the code point.
  std::string fixed;
  fixed.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\\' && i + 1 < out.size()) {
      if (out[i + 1] == '0') {
        fixed += "\\u{0}";
        ++i;
        continue;
      }
      fixed += out[i];
      fixed += out[++i];
      continue;
    }
    fixed += out[i];
  }
  return fixed;
}

Result<std::vector<std::string>, std::string> epic_scope(const std::vector<std::string>& entries,
                                                         const std::vector<Json>& rows) {
  if (rows.empty())
    return Err("the graph read returned 0 nodes, so " + entry_quoted(entries.front()) + " is unknown, not absent");
  for (const auto& entry : entries) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Json& r) {
      const std::string* id = text_member(r, "id");
      return id != nullptr && *id == entry;
    });
    const std::string* type = row == rows.end() ? nullptr : text_member(*row, "type");
    if (type == nullptr || *type != "epic")
      return Err("team scope " + entry_quoted(entry) + " is not an epic in the graph");
  }
  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const auto& r : rows) {
    const std::string* id = text_member(r, "id");
    const std::string* parent = text_member(r, "parent");
    if (id != nullptr && parent != nullptr) children[*parent].push_back(*id);
  }
  std::set<std::string> covered;
  std::vector<std::string> stack(entries.begin(), entries.end());
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!covered.insert(id).second) continue;
    if (auto it = children.find(id); it != children.end())
      for (const auto& child : it->second)
        if (!covered.contains(child)) stack.push_back(child);
  }
  return std::vector<std::string>(covered.begin(), covered.end());
}

std::vector<std::string> project_scope(const std::vector<std::string>& entries, const std::vector<Json>& rows,
                                       const std::map<std::string, std::string>& projects) {
  const std::set<std::string_view> wanted(entries.begin(), entries.end());
  std::set<std::string> covered;
  for (const auto& r : rows) {
    const std::string* id = text_member(r, "id");
    if (id == nullptr) continue;
    const std::string* own = text_member(r, "project");
    std::string_view project = own != nullptr ? std::string_view(*own) : std::string_view();
    if (auto it = projects.find(std::string(project)); it != projects.end()) project = it->second;
    if (wanted.contains(project)) covered.insert(*id);
  }
  return std::vector<std::string>(covered.begin(), covered.end());
}

}  // namespace

std::string esc(std::string_view text) { return text::html_escape(text); }

std::string named_ids(const std::vector<std::string>& ids) {
  std::string out;
  const std::size_t shown = ids.size() < 6 ? ids.size() : 5;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += ids[i];
  }
  if (shown < ids.size()) out += ", +" + std::to_string(ids.size() - shown) + " more";
  return out;
}

Result<std::vector<std::string>, std::string> compile_forced(
    std::string_view scope, const std::vector<Json>& rows,
    const Result<std::map<std::string, std::string>, std::string>& projects, std::int64_t level) {
  const auto entries = scope_entries(scope);
  if (entries.empty()) return Err(std::string("a team needs a scope: name an epic or a project"));
  if (level == 2) return epic_scope(entries, rows);
  static const std::map<std::string, std::string> kNoProjects;
  return project_scope(entries, rows, projects ? *projects : kNoProjects);
}

Result<Json, std::string> org_fold(const std::filesystem::path&, const std::filesystem::path&,
                                   const std::optional<std::filesystem::path>&, const std::filesystem::path&,
                                   const Json&) {
  return Err(std::string("the org fold is not built into this jiv-agents yet"));
}

}  // namespace jiv::org_fold
