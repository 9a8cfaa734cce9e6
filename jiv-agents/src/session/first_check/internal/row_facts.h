#pragma once
// Small rules both halves of the first check share.

#include <cstdint>
#include <limits>
#include <string>

#include "registry/row/registry_entry.h"

namespace jiv::first_check::internal {

/// The harness word the registry's session lookup finds a row by: its `harness`
/// when present and non-empty, else its provider name.
inline std::string lookup_harness(const state::RegistryEntry& row) {
  return row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
}

/// `a + b`, held at the largest value instead of overflowing.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace jiv::first_check::internal
