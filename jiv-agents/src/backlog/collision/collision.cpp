#include "backlog/collision/collision.h"

#include <algorithm>
#include <unordered_map>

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
  // The same union-find as `find`, over item indices rather than names: the
  // names are compared once each, not at every step of every walk. Items that
  // repeat a name are one node, stood for by the first of them.
  const std::size_t n = items.size();
  std::unordered_map<std::string_view, std::size_t> first_of;
  std::vector<std::size_t> node(n), parent(n);
  for (std::size_t i = 0; i < n; ++i) {
    node[i] = first_of.emplace(items[i].name, i).first->second;
    parent[i] = i;
  }
  auto root_of = [&](std::size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  auto unite = [&](std::size_t current, std::size_t owner) {
    const std::size_t a = root_of(current), b = root_of(owner);
    if (a != b) parent[a] = b;
  };
  std::unordered_map<std::string, std::size_t> path_owner, root_owner;
  std::vector<char> with_path(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t me = node[i];
    for (const auto& entry : items[i].entries) {
      std::string path = entry_path(entry);
      if (path.empty()) continue;
      with_path[me] = 1;
      auto root = shared_root_of(path, roots);
      unite(me, path_owner.emplace(std::move(path), me).first->second);
      if (root) unite(me, root_owner.emplace(std::move(*root), me).first->second);
    }
  }
  CollisionPartition out;
  std::unordered_map<std::size_t, std::size_t> group_of_root;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t me = node[i];
    auto [it, fresh] = group_of_root.emplace(root_of(me), out.groups.size());
    if (fresh) out.groups.emplace_back();
    out.groups[it->second].insert(items[i].name);
    if (!with_path[me]) out.without_paths.insert(items[i].name);
  }
  std::sort(out.groups.begin(), out.groups.end());
  return out;
}

}  // namespace jiv::backlog::collision
