#pragma once
// Finding the one registry row an agent reference denotes. References compare
// byte-exact (no trimming, no case folding, no handles); a second match makes a
// reference ambiguous rather than picking one. Rows are walked in registry order.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/row/registry_entry.h"

namespace jiv::agent_ref {

/// A reference to an agent: by id (jiv id or a session id) or by name (name, alias or short id).
struct AgentRef {
  enum class Kind { Id, Name };
  Kind kind = Kind::Name;
  std::string text;
  /// A reference by jiv id, harness, related or predecessor session id.
  static AgentRef id(std::string text);
  /// A reference by name, alias or non-empty short id.
  static AgentRef name(std::string text);
};

/// The outcome of a resolution: one row, several, or none.
struct Resolved {
  enum class Kind { Unique, Ambiguous, Missing };
  Kind kind = Kind::Missing;
  const state::RegistryEntry* row = nullptr;  ///< the row when Unique
  size_t index = 0;                           ///< its position when Unique
};

/// Which rows a resolution considers.
using Filter = std::function<bool(const state::RegistryEntry&)>;

/// Whether an `orphaned` row's liveness verdict says Finished.
using FinishedTest = std::function<bool(const state::RegistryEntry&)>;

/// True when the row's status is one of the six live statuses.
bool is_active(const state::RegistryEntry& row);

/// True when the row has ended: failed, exited or permanent_dead, or orphaned
/// with a Finished verdict (asked of `finished` only for orphaned rows).
bool has_ended(const state::RegistryEntry& row, const FinishedTest& finished);

/// Every row.
Filter every_row();
/// Active rows only.
Filter active_rows();
/// Rows that have not ended.
Filter not_ended(FinishedTest finished);
/// Ended rows only.
Filter ended_only(FinishedTest finished);

/// True when the row matches the reference.
bool matches(const state::RegistryEntry& row, const AgentRef& ref);

/// The one considered row the reference matches.
Resolved resolve(const std::vector<state::RegistryEntry>& rows, const AgentRef& ref, const Filter& filter);

/// An address text resolved both as an id and as a name; the two must agree.
Resolved resolve_address(const std::vector<state::RegistryEntry>& rows, std::string_view address, const Filter& filter);

/// The index of the first active row at or after `from` that a (trimmed) mail
/// sender names: a full session id, or for claude and opencode rows the 8-byte
/// head of the harness session id. Callers scan again after it to test uniqueness.
std::optional<size_t> find_mail_sender(const std::vector<state::RegistryEntry>& rows, std::string_view sender,
                                       size_t from = 0);

}  // namespace jiv::agent_ref
