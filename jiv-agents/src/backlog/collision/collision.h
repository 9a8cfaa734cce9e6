#pragma once
// Collision sets: named sets of file entries grouped when they name the same
// file after normalisation, or touch one shared root directory; transitive.
// Pure: no files are read and nothing fails.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::backlog::collision {

/// A relative path with empty and "." segments dropped and ".." folded
/// lexically ("./src//a.rs" is "src/a.rs", "/abs/x" is "abs/x", ".." is "").
std::string normalize_rel(std::string_view path);

/// The first of `roots` (trailing "/" removed) that the entry is or lies
/// under, after trimming, stripping backquotes and normalising it.
std::optional<std::string> match_shared_root(std::string_view entry, const std::vector<std::string>& roots);

/// One named set of entries.
struct PartitionItem {
  std::string name;
  std::set<std::string> entries;
};

/// The collision sets of a partition.
struct CollisionPartition {
  std::vector<std::set<std::string>> groups;  ///< ordered by their member lists, byte-wise
  std::set<std::string> without_paths;        ///< names none of whose entries names a path
  bool operator==(const CollisionPartition&) const = default;
};

/// Groups the items: one group per collision set; an empty root list links exact paths only.
CollisionPartition partition(const std::vector<PartitionItem>& items, const std::vector<std::string>& roots);

/// The collision set of each item, as one index shared by every item of the
/// set: the grouping of `partition` without the groups of names built.
std::vector<std::size_t> set_of_items(const std::vector<PartitionItem>& items, const std::vector<std::string>& roots);

/// The root of `name`'s set in `parent`, halving the path it walks.
std::string find(std::map<std::string, std::string>& parent, std::string name);

}  // namespace jiv::backlog::collision
