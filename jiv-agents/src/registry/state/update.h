#pragma once
// The one way the agent library changes registry rows: a locked read-modify-
// write. It takes the graph lock and an IMMEDIATE transaction, decodes the stored
// document, refuses what this build cannot represent, lets the caller's mutation
// change the rows, applies the normalisations and checks every write obeys,
// stores the result in the same transaction, and afterwards accounts for rows
// that vanished. The mutation runs exactly once, and only under the lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/result/result.h"
#include "registry/row/registry_doc.h"

namespace jiv::state::inline store {

/// The registry schema this build writes; every write raises to at least this.
inline constexpr uint32_t REGISTRY_SCHEMA_VERSION = kRegistrySchemaVersion;

/// The 40-hex-digit commit id every write stamps as `writer_rev`.
std::string build_commit_id();

/// Runs one update transaction with a mutation that returns nothing.
Result<void, StateError> update_registry_void(const std::filesystem::path& registry,
                                              const std::function<void(Registry&)>& mutation);

/// Runs one update transaction and returns the mutation's value after the commit.
/// A mutation cannot fail the transaction; whatever it returns comes back.
template <class F>
auto update_registry(const std::filesystem::path& registry, F&& mutation)
    -> Result<std::invoke_result_t<F&, Registry&>, StateError> {
  using R = std::invoke_result_t<F&, Registry&>;
  if constexpr (std::is_void_v<R>) {
    return update_registry_void(registry, [&](Registry& reg) { mutation(reg); });
  } else {
    std::optional<R> out;
    auto r = update_registry_void(registry, [&](Registry& reg) { out.emplace(mutation(reg)); });
    if (!r) return tl::make_unexpected(r.error());
    return std::move(*out);
  }
}

/// The row a row update changes, as its mutation is handed it: a copy to
/// change in place, or null when no row was picked; `erase` removes it.
struct RowEdit {
  RegistryEntry* row = nullptr;
  bool erase = false;
};

/// Picks the one row a row update changes among the rows as loaded (in
/// document order): its index, or nothing.
using RowPick = std::function<std::optional<size_t>(const std::vector<const RegistryEntry*>& rows)>;

/// The row `Registry::find(key)` finds (name or alias, else a full session id).
RowPick row_found_by(std::string key);
/// The first row that passes `test`.
RowPick first_row_where(std::function<bool(const RegistryEntry&)> test);

/// One update transaction that changes at most the row `pick` picks: it stores
/// what `update_registry` stores when its mutation finds that row and hands it
/// to `mutation`, with the same lock, checks, normalisations, revision raise and
/// accounting. Only the picked row is copied, checked and encoded; the other
/// rows stay as stored. The pick and the mutation run once, under the lock, so
/// a mutation re-checks the row it was given as a whole-document one would.
Result<void, StateError> update_registry_row_void(const std::filesystem::path& registry, const RowPick& pick,
                                                  const std::function<void(RowEdit&)>& mutation);

/// Runs one row update and returns the mutation's value after the commit.
template <class F>
auto update_registry_row(const std::filesystem::path& registry, const RowPick& pick, F&& mutation)
    -> Result<std::invoke_result_t<F&, RowEdit&>, StateError> {
  using R = std::invoke_result_t<F&, RowEdit&>;
  if constexpr (std::is_void_v<R>) {
    return update_registry_row_void(registry, pick, [&](RowEdit& e) { mutation(e); });
  } else {
    std::optional<R> out;
    auto r = update_registry_row_void(registry, pick, [&](RowEdit& e) { out.emplace(mutation(e)); });
    if (!r) return tl::make_unexpected(r.error());
    return std::move(*out);
  }
}

}  // namespace jiv::state::inline store
