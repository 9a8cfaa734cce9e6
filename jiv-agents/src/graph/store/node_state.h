#pragma once
// A node's two pieces of free prose (`details` and `current_state`), one way to
// measure them, the prose budget every graph write enforces, and clearing the
// state under a revision guard.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::node_state {

/// The prose budget: characters of `details` plus the state body.
inline constexpr size_t kProseLimit = 5000;

/// The typed reading of a row's `current_state` object.
struct CurrentStateView {
  std::string body;
  std::optional<std::string> updated_at;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_harness;
  std::uint64_t revision = 0;
};

/// The error of the node-state module.
struct StateError {
  enum class Kind { NotFound, Conflict, EmptyNote, HistoryWrite, Store } kind = Kind::Store;
  std::string node_id;            ///< NotFound
  std::uint64_t current = 0;      ///< Conflict
  std::uint64_t submitted = 0;    ///< Conflict
  std::string text;               ///< HistoryWrite
  graph_store::StoreError store;  ///< Store
  /// The display text.
  std::string message() const;
};

/// The state view of a row whose `current_state` is an object.
std::optional<CurrentStateView> read_state(const graph_store::Json& row);
/// The row's state revision (0 without a state).
std::uint64_t row_revision(const graph_store::Json& row);
/// The stored revision of a node's state.
Result<std::uint64_t, StateError> current_revision(const std::filesystem::path& graph_path, std::string_view node_id);
/// Removes a node's `current_state` when its revision is still the expected one;
/// the removed state goes to the note history once the write has committed.
Result<void, StateError> clear_state(const std::filesystem::path& graph_path, std::string_view node_id,
                                     std::optional<std::uint64_t> expected_revision);

/// CR LF to LF, then white space trimmed at both ends.
std::string normalize_prose(std::string_view text);
/// Characters of the normalised text.
size_t count_prose(std::string_view text);
/// Normalised characters of `details` plus `current_state.body` (non-strings count 0).
size_t prose_total(const graph_store::Json& row);
/// The refusal text of the prose budget.
std::string budget_message(std::string_view node_id, const graph_store::Json& row);

}  // namespace jiv::backlog::node_state
