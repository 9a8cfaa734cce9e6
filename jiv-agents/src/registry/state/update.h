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

#include "base/result/result.h"
#include "registry/state/registry_doc.h"

namespace jiv::state {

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

}  // namespace jiv::state
