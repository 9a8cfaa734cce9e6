#pragma once
// The mux keeps its state files (workspaces, view preferences, session names and
// their locks) in the state root's `mux` directory; older installations kept them
// at the top level. A mux program reads the new place first, the old one only when
// allowed, and its server moves the old files in at start, through the `mux` rows
// of the layout table.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace jiv::state_layout {

/// <root>/mux/<name> when anything is there; else <root>/<name> when `allow_legacy`
/// and anything is there; else <root>/mux/<name>. Never fails.
std::filesystem::path resolve_sidecar(const std::filesystem::path& root, std::string_view name, bool allow_legacy);

/// Moves, parks or deletes the legacy mux files under `root` and counts them. A
/// row that fails stays where it is, to be tried at the next start; a legacy lock
/// goes only once its data file has moved and no other process holds it.
std::size_t migrate_mux_sidecars_at(const std::filesystem::path& root);

}  // namespace jiv::state_layout
