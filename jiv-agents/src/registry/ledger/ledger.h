#pragma once
// The ship ledger: one entry per shipped node, naming the sessions that worked it.
// Readers take what they need of an entry; a field of the wrong type is absent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::ship_ledger {

struct Entry {
  std::optional<std::string> session_id;
  std::vector<std::string> sessions;  ///< the string elements of `sessions`, in order
  std::optional<std::string> graph_node_id;
  std::optional<std::string> title;
  std::optional<std::string> worktree;
  std::optional<std::string> root_path;

  /// True when `session_id` or an element of `sessions` is exactly `id`.
  bool names_session(std::string_view id) const;
};

/// The entries of a ledger document in ledger order: the `entries` array of an
/// object, or the elements of a bare array. Text that does not parse, or any other
/// shape, has none; elements that are not objects are skipped.
std::vector<Entry> entries_of(std::string_view ledger_text);

}  // namespace jiv::ship_ledger
