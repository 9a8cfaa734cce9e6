#pragma once
// How the daemon's handlers reach the registry: the asserted load, the answer to
// a failed read, row identity matching, and short-id derivation.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "protocol/wire/protocol.h"
#include "registry/row/registry_doc.h"
#include "registry/state/update.h"

namespace jiv::daemon {

/// Reads the registry store and decodes it; refuses a document that decoded fewer rows than it holds.
Result<state::Registry, state::StateError> load_registry_asserted(const std::filesystem::path& registry);

/// The registry as `load_registry_asserted` gives it, shared between requests
/// while the store's revision stays the same: a request then costs one revision
/// query on this thread's read connection instead of a full load and decode.
Result<std::shared_ptr<const state::Registry>, state::StateError> load_registry_cached(
    const std::filesystem::path& registry);

/// The registry `load_registry_cached` holds, when the store's revision still
/// matches it; found without waiting (one stat and one revision query on this
/// thread's read connection, which never waits for a busy store) and without
/// ever loading. Null when nothing is cached, on a change or on any failure:
/// the caller then takes the blocking path.
std::shared_ptr<const state::Registry> peek_registry_cached(const std::filesystem::path& registry);

/// The store's revision while its tables own the registry, read on the thread's
/// kept read connection (the one `load_registry_cached` asks): one stat and one
/// query, never the rows. Nothing when the tables do not own it yet, there is
/// no store, or the read failed.
std::optional<int64_t> registry_revision(const std::filesystem::path& registry);

/// The error answer to a failed registry read: "registry read failed: {}" with the code of its kind.
protocol::Response registry_read_failed(uint64_t id, const state::StateError& e);

/// The answer code of a failed registry read or write, by the error's kind.
protocol::ErrorCode state_error_code(const state::StateError& e);

/// True when `session` is the row's `codex_session_id`, `gemini_session_id`,
/// `session_id` or `claude_session_uuid` (an absent field never matches).
bool entry_holds_session(const state::RegistryEntry& row, std::string_view session);

/// One update transaction run from a handler or a detached task: a mutation or
/// store that throws comes back as an invariant error instead of ending the daemon.
Result<void, state::StateError> update_registry_offloaded(const std::filesystem::path& registry,
                                                          const std::function<void(state::Registry&)>& mutation);

/// As `update_registry_offloaded`, for a mutation that changes at most the row
/// `pick` picks (`state::update_registry_row_void`).
Result<void, state::StateError> update_registry_row_offloaded(const std::filesystem::path& registry,
                                                              const state::RowPick& pick,
                                                              const std::function<void(state::RowEdit&)>& mutation);

/// The registry read the same way (`load_registry_asserted`).
Result<state::Registry, state::StateError> load_registry_offloaded(const std::filesystem::path& registry);

/// The row's `harness` when present and not empty, else its `legacy_provider`.
std::string effective_harness(const state::RegistryEntry& row);

/// A recorded identity a row must match.
struct RowIdentity {
  std::string short_id;
  std::string created_at;
  std::optional<std::string> harness;
  std::optional<std::string> name;
  std::optional<std::string> harness_session_id;
};

/// True when the row matches every given part of the identity (exact bytes).
bool row_identity_matches(const state::RegistryEntry& row, const RowIdentity& id);

/// A short id for a new row named `name` that no row of the registry holds yet.
std::string derive_short_id(const std::string& name, const state::Registry& registry);

}  // namespace jiv::daemon
