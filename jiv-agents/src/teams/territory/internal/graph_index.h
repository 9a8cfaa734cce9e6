#pragma once
// The lookups compilation makes over one read of the graph, built once per
// call so that every scope of that call finds its members without walking
// every entry again.

#include <string_view>
#include <unordered_map>
#include <vector>

#include "teams/territory/compile.h"

namespace jiv::territory::internal {

struct GraphIndex {
  /// The entries indexed; they must outlive the index.
  const GraphEntries* entries = nullptr;
  /// Each text `id` to its first entry.
  std::unordered_map<std::string_view, const json_text::Json*> first;
  /// Each text `parent` to the text ids below it, in entry order.
  std::unordered_map<std::string_view, std::vector<std::string_view>> children;
  /// (id, project text or empty) of every entry with a text id, in entry order.
  std::vector<std::pair<std::string_view, std::string_view>> projects;

  explicit GraphIndex(const GraphEntries& entries);
};

/// The text at `key` of an entry, or nothing when missing or not a string.
const std::string* entry_text(const json_text::Json& entry, const char* key);

Result<Compiled, std::string> compile_indexed(std::string_view scope, const GraphIndex& index,
                                              const ProjectMap& projects);

NodeOwners node_owners_indexed(const std::vector<Team>& teams, const GraphIndex& index, const ProjectMap& projects);

}  // namespace jiv::territory::internal
