#include "backlog/collision/collision.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "base/text/text.h"

namespace jiv::backlog::collision {

namespace {

/// The entry's path text: trimmed, backquotes stripped from both ends.
std::string_view entry_text(std::string_view entry) {
  std::string_view s = text::trim(entry, text::Blanks::Unicode);
  while (!s.empty() && s.front() == '`') s.remove_prefix(1);
  while (!s.empty() && s.back() == '`') s.remove_suffix(1);
  return s;
}

/// True when normalising `path` leaves it as it is: no empty, "." or ".." piece.
bool already_normal(std::string_view path) {
  if (path.empty()) return false;
  // One look at each byte: a piece ends at each "/" and at the end.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::size_t len = i - start;
    if (len == 0 || (path[start] == '.' && (len == 1 || (len == 2 && path[start + 1] == '.')))) return false;
    start = i + 1;
  }
  return true;
}

/// The entry as a path: trimmed, backquotes stripped from both ends, normalised.
std::string entry_path(std::string_view entry) { return normalize_rel(entry_text(entry)); }

std::optional<std::string_view> shared_root_of(std::string_view path, const std::vector<std::string>& roots) {
  if (path.empty()) return std::nullopt;
  for (const auto& root : roots) {
    std::string_view r = root;
    while (!r.empty() && r.back() == '/') r.remove_suffix(1);
    if (path == r || (path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/')) return r;
  }
  return std::nullopt;
}

/// The first owner of each path, found through one small array probed in turn
/// from the path's hash: a plan set lists tens of thousands of entries, and a
/// table of nodes would allocate one for each new path and walk a list for
/// every look-up.
class PathOwners {
 public:
  explicit PathOwners(std::size_t paths) : slots_(std::bit_ceil(std::max<std::size_t>(16, 2 * paths))) {
    paths_.reserve(paths);
  }

  /// The owner of `path`, which `me` becomes when the path is new. The view
  /// must outlive the table, and at most `paths` paths are asked for: the
  /// table, twice that size, is then never more than half full.
  std::size_t owner(std::string_view path, std::size_t me) {
    const std::size_t hash = std::hash<std::string_view>{}(path);
    const auto tag = static_cast<std::uint32_t>(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.ref == 0) {
        paths_.emplace_back(path, me);
        slot = {tag, static_cast<std::uint32_t>(paths_.size())};
        return me;
      }
      if (slot.tag == tag && paths_[slot.ref - 1].first == path) return paths_[slot.ref - 1].second;
    }
  }

 private:
  // Eight bytes a slot: a part of the hash, and the path's place plus one (0 when free).
  struct Slot {
    std::uint32_t tag = 0, ref = 0;
  };

  std::vector<Slot> slots_;
  std::vector<std::pair<std::string_view, std::size_t>> paths_;
};

/// The union-find of `partition` over item indices: each item's node (the
/// first item of its name), the root of each node's set once every entry is
/// seen, and whether the node names a path.
struct Linked {
  std::vector<std::size_t> node, root;
  std::vector<char> with_path;
};

Linked link_items(const std::vector<PartitionItem>& items, const std::vector<std::string>& roots) {
  // The names are compared once each, not at every step of every walk. Items
  // that repeat a name are one node, stood for by the first of them.
  const std::size_t n = items.size();
  Linked out{std::vector<std::size_t>(n), std::vector<std::size_t>(n), std::vector<char>(n, 0)};
  std::unordered_map<std::string_view, std::size_t> first_of;
  first_of.reserve(n);
  std::vector<std::size_t>& parent = out.root;
  for (std::size_t i = 0; i < n; ++i) {
    out.node[i] = first_of.try_emplace(items[i].name, i).first->second;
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
  // The owners are keyed by views: of the entries themselves where they are
  // normal already (nearly always), else of their normal forms kept here.
  std::size_t entries = 0;
  for (const auto& item : items) entries += item.entries.size();
  PathOwners path_owner(entries);
  std::unordered_map<std::string_view, std::size_t> root_owner;
  std::deque<std::string> normalised;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t me = out.node[i];
    for (const auto& entry : items[i].entries) {
      std::string_view path = entry_text(entry);
      if (!already_normal(path)) {
        std::string folded = normalize_rel(path);
        if (folded.empty()) continue;
        path = normalised.emplace_back(std::move(folded));
      }
      out.with_path[me] = 1;
      unite(me, path_owner.owner(path, me));
      if (auto root = shared_root_of(path, roots)) unite(me, root_owner.try_emplace(*root, me).first->second);
    }
  }
  for (std::size_t i = 0; i < n; ++i) parent[i] = root_of(parent[i]);
  return out;
}

}  // namespace

std::string normalize_rel(std::string_view path) {
  if (already_normal(path)) return std::string(path);
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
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
  const std::string path = entry_path(entry);
  if (auto root = shared_root_of(path, roots)) return std::string(*root);
  return std::nullopt;
}

std::string find(std::map<std::string, std::string>& parent, std::string name) {
  while (parent.at(name) != name) {
    std::string grand = parent.at(parent.at(name));
    parent[name] = grand;
    name = std::move(grand);
  }
  return name;
}

std::vector<std::size_t> set_of_items(const std::vector<PartitionItem>& items, const std::vector<std::string>& roots) {
  auto linked = link_items(items, roots);
  for (std::size_t i = 0; i < items.size(); ++i) linked.root[i] = linked.root[linked.node[i]];
  return std::move(linked.root);
}

CollisionPartition partition(const std::vector<PartitionItem>& items, const std::vector<std::string>& roots) {
  const Linked linked = link_items(items, roots);
  CollisionPartition out;
  std::unordered_map<std::size_t, std::size_t> group_of_root;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t me = linked.node[i];
    auto [it, fresh] = group_of_root.emplace(linked.root[me], out.groups.size());
    if (fresh) out.groups.emplace_back();
    out.groups[it->second].insert(items[i].name);
    if (!linked.with_path[me]) out.without_paths.insert(items[i].name);
  }
  std::sort(out.groups.begin(), out.groups.end());
  return out;
}

}  // namespace jiv::backlog::collision
