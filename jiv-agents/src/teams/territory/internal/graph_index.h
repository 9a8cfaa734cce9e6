#pragma once
// The lookups compilation makes over one read of the graph, built once per
// call so that every scope of that call finds its members without walking
// every entry again.

#include <map>
#include <string>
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
  /// The same ids grouped by their project text (empty when none), each group
  /// in entry order: a project's compilation resolves each text once.
  std::unordered_map<std::string_view, std::vector<std::string_view>> by_project;

  explicit GraphIndex(const GraphEntries& entries);
};

/// The text at `key` of an entry, or nothing when missing or not a string.
const std::string* entry_text(const json_text::Json& entry, const char* key);

Result<Compiled, std::string> compile_indexed(std::string_view scope, const GraphIndex& index,
                                              const ProjectMap& projects);

/// The compilations of one call, each scope compiled once: the node owners
/// and the rows of a call ask for the same scopes again.
class Compilations {
 public:
  Compilations(const GraphIndex& index, const ProjectMap& projects) : index_(index), projects_(projects) {}
  /// `compile_indexed` of the scope, kept for the next ask.
  const Result<Compiled, std::string>& of(const std::string& scope);

 private:
  const GraphIndex& index_;
  const ProjectMap& projects_;
  std::map<std::string, Result<Compiled, std::string>, std::less<>> done_;
};

NodeOwners node_owners_indexed(const std::vector<Team>& teams, const GraphIndex& index, const ProjectMap& projects);
/// As above, through the call's compilations.
NodeOwners node_owners_indexed(const std::vector<Team>& teams, Compilations& compiled);

}  // namespace jiv::territory::internal
