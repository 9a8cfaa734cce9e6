#pragma once
// Read-only access to the registry for readers that must never change anything
// on disk (no table creation, no legacy import, no file moves, no lock), and the
// per-thread liveness cache of the worktree clean-up readers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result/result.h"

namespace jiv::state_layout {
struct Placement;
}

namespace jiv::registry_read {

/// The graph database of a registry path: the state root's placed "graph.json"
/// with the extension "db"; nothing when the path has no usable state root.
std::optional<std::filesystem::path> database_path(const std::filesystem::path& registry);

/// What `database_path` looks at, worked out from the registry's path alone,
/// for a caller that looks again and again; nothing as for `database_path`.
std::optional<state_layout::Placement> database_placement(const std::filesystem::path& registry);

/// `database_path` by such a placement, with the device and inode of the
/// database file when it is there.
struct PlacedDatabase {
  const std::filesystem::path& path;  ///< one of the placement's answers
  std::optional<std::pair<std::uint64_t, std::uint64_t>> dev_ino;
};
PlacedDatabase placed_database(const state_layout::Placement& placement);

/// True when the registry is to be read from the tables (a published fence, or an
/// imported store; a database that exists but cannot be read counts as owning it).
bool table_owns(const std::filesystem::path& registry);

/// Why the registry text could not be given.
struct IoError {
  std::string text;
  bool invalid_data = false;  ///< the store's failure, not the legacy file's
  bool not_found = false;     ///< neither the store nor the legacy file is there

  std::string message() const { return text; }
};

/// The document as compact JSON text, from the tables when they own the registry,
/// else the legacy file's text unchanged.
Result<std::string, IoError> registry_text(const std::filesystem::path& registry);

/// Per-thread cache: whether the agent of the harness session named by `prefix`
/// (a session id or its prefix) is live. The thread's copy of the registry is
/// reloaded whenever the stored revision moves. When it cannot tell (no registry,
/// a failed load, no verdict either way) it answers live, so no clean-up acts on doubt.
bool session_is_live(std::string_view prefix);

}  // namespace jiv::registry_read
