#pragma once
// The open-idea cap and the idea load. Ideas are cheap to file and expensive to
// leave lying around, so a write may not file an unplanned idea into a scope
// (the epic it sits under, else its project) that would then hold more than the
// cap. Existing excess never blocks other work: only a scope that gains a new
// idea is judged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::backlog::idea_cap {

using graph_store::IdIndex;
using graph_store::Json;
using graph_store::Rows;

/// The cap when `max_open_ideas` is absent, not an integer or negative.
inline constexpr std::uint64_t kDefaultCap = 25;
/// The most parent links a scope climbs.
inline constexpr int kClimbLimit = 64;

/// The cap of the store at `graph_path` and where it came from: "off" (0, no
/// cap), "config" (a positive setting) or "default".
std::pair<std::optional<std::uint64_t>, std::string> configured_cap(const std::filesystem::path& graph_path);

/// Whether the row is an unplanned idea the cap counts.
bool capped_idea(const Json& row);

/// "epic:<id>" of the nearest epic ancestor, else "project:<project>".
std::string scope_for(const Json& row, const IdIndex& index);

/// Passes (nothing) unless a scope that gains a new idea would hold more than
/// the cap; then the refusal text. Without a cap it always passes.
std::optional<std::string> enforce(const Rows& before, const Rows& after, std::optional<std::uint64_t> cap);

/// Whether the rows a write moved, beside their stored twins, hold a new
/// capped idea: when none does, the cap passes the write without counting.
bool moved_rows_can_trip(const Rows& twins, const Rows& moved);

/// One scope of the idea load.
struct LoadRow {
  std::string scope;
  std::uint64_t open_ideas = 0;
  bool full = false;
  /// {"scope", "open_ideas", "full"}, in that order.
  Json to_json() const;
};

/// The scopes holding capped ideas, most ideas first, ties by scope.
std::vector<LoadRow> idea_load(const Rows& rows, std::optional<std::uint64_t> cap);

}  // namespace jiv::backlog::idea_cap
