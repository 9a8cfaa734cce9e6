#include "backlog/collision/collision.h"

#include <algorithm>

#include "base/text/text.h"

namespace jiv::backlog::collision {

namespace {

/// The entry as a path: trimmed, backquotes stripped from both ends, normalised.
std::string entry_path(std::string_view entry) {
  std::string_view s = text::trim(entry, text::Blanks::Unicode);
  while (!s.empty() && s.front() == '`') s.remove_prefix(1);
  while (!s.empty() && s.back() == '`') s.remove_suffix(1);
  return normalize_rel(s);
}

std::optional<std::string> shared_root_of(const std::string& path, const std::vector<std::string>& roots) {
  if (path.empty()) return std::nullopt;
  for (const auto& root : roots) {
    std::string_view r = root;
    while (!r.empty() && r.back() == '/') r.remove_suffix(1);
    if (path == r || (path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/'))
      return std::string(r);
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_rel(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

std::optional<std::string> match_shared_root(std::string_view entry, const std::vector<std::string>& roots) {
  return shared_root_of(entry_path(entry), roots);
}

std::string find(std::map<std::string, std::string>& parent, std::string name) {
  while (parent.at(name) != name) {
    std::string grand = parent.at(parent.at(name));
    parent[name] = grand;
    name = std::move(grand);
  }
  return name;
}

CollisionPartition partition(const std::vector<PartitionItem>& items, const std::vector<std::string>& roots) {
  std::map<std::string, std::string> parent;
  for (const auto& item : items) parent.emplace(item.name, item.name);
  std::map<std::string, std::string> path_owner, root_owner;
  std::set<std::string> with_path;
  auto unite = [&](const std::string& current, const std::string& owner) {
    std::string a = find(parent, current), b = find(parent, owner);
    if (a != b) parent[a] = b;
  };
  for (const auto& item : items) {
    for (const auto& entry : item.entries) {
      const std::string path = entry_path(entry);
      if (path.empty()) continue;
      with_path.insert(item.name);
      unite(item.name, path_owner.emplace(path, item.name).first->second);
      if (auto root = shared_root_of(path, roots)) unite(item.name, root_owner.emplace(*root, item.name).first->second);
    }
  }
  CollisionPartition out;
  std::map<std::string, std::size_t> group_of_root;
  for (const auto& item : items) {
    const std::string root = find(parent, item.name);
    auto [it, fresh] = group_of_root.emplace(root, out.groups.size());
    if (fresh) out.groups.emplace_back();
    out.groups[it->second].insert(item.name);
    if (!with_path.count(item.name)) out.without_paths.insert(item.name);
  }
  std::sort(out.groups.begin(), out.groups.end());
  return out;
}

}  // namespace jiv::backlog::collision
