#pragma once
// What the backlog knows of a decision's subject: the node rows of the default
// graph store, the node a subject names, and the reference that retires a
// coordination decision (its node, or the pull request it is about).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::decisions_cli {

using json_text::Json;

/// The node rows of the default graph store, or the error text.
Result<graph_store::Rows, std::string> read_graph_entries();

/// The id of the node `reference` names by the node-reference tiers, as given.
std::optional<std::string> resolved_once(const graph_store::Rows& entries, std::string_view reference);

/// The id of the node `subject` names by the node-reference tiers, tried on the
/// subject as given and then on its lower case.
std::optional<std::string> resolved_twice(const graph_store::Rows& entries, std::string_view subject);

/// Whether two subjects name the same thing: the same text apart from case and
/// surrounding blanks, or the same node. One per listing, used by one thread:
/// each distinct candidate is resolved once.
class Matcher {
 public:
  /// Borrows `rows` for the matcher's life.
  Matcher(const graph_store::Rows& rows, std::string_view subject);
  /// True when `candidate` names what the subject names.
  bool matches(std::string_view candidate) const;

 private:
  const graph_store::Rows& rows_;
  std::string lowered_;
  std::optional<std::string> resolved_;
  mutable std::map<std::string, std::optional<std::string>, std::less<>> cache_;
};

/// The expiry reference of a row-like object (`subject`, `expiry_ref`): its own
/// `expiry_ref` object; else the node its subject names as stored; else the pull
/// request its subject addresses ("[https://github.com/]owner/repo/pull/N" or
/// "owner/repo#N"); else none.
std::optional<Json> derive_coord_expiry_ref(const Json& object, const graph_store::Rows& entries);

}  // namespace jiv::backlog::decisions_cli
