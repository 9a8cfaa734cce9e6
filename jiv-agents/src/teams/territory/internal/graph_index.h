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

/// From how many entries the id lookup is built on a thread of its own.
inline constexpr size_t kIndexBesideFrom = 4096;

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

/// A compiled scope over an index: the ids it covers are the index's own texts,
/// sorted as `Compiled::nodes` sorts them and each once, so that a call
/// compiling many large scopes copies no id.
struct IndexedCompiled {
  std::string scope;
  std::vector<std::string_view> nodes;
  bool covers(std::string_view id) const;
  Compiled copied() const;
};

Result<IndexedCompiled, std::string> compile_indexed(std::string_view scope, const GraphIndex& index,
                                                     const ProjectMap& projects);

/// The compilations of one call, each scope compiled once: the node owners
/// and the rows of a call ask for the same scopes again.
class Compilations {
 public:
  Compilations(const GraphIndex& index, const ProjectMap& projects) : index_(index), projects_(projects) {}
  /// `compile_indexed` of the scope, kept for the next ask.
  const Result<IndexedCompiled, std::string>& of(const std::string& scope);

 private:
  const GraphIndex& index_;
  const ProjectMap& projects_;
  std::map<std::string, Result<IndexedCompiled, std::string>, std::less<>> done_;
};

NodeOwners node_owners_indexed(const std::vector<Team>& teams, const GraphIndex& index, const ProjectMap& projects);

/// The teams in the order that shares nodes out among them: the most specific first.
std::vector<const Team*> owner_order(const std::vector<Team>& teams);

/// The owner of single nodes among the teams, through the call's compilations:
/// the scope of the first team in `owner_order` whose scope compiled and covers
/// the node, as `node_owners` has it; nothing when none does.
class OwnerOf {
 public:
  OwnerOf(const std::vector<Team>& teams, Compilations& compilations);
  const std::string* operator()(std::string_view id) const;

 private:
  std::vector<std::pair<const std::string*, const IndexedCompiled*>> order_;
};

}  // namespace jiv::territory::internal
