#pragma once
// Render targets: the extra board files the operator configures in the global
// `backlog.render_targets` rows, validated so that none can overwrite the
// graph's own state files or repeat a path; and the path resolution and file
// writer the projection verbs share.

#include <filesystem>
#include <string>
#include <vector>

#include "backlog/projections/board.h"

namespace jiv::backlog::projections {

/// One accepted target.
struct RenderTarget {
  std::string path;        ///< as configured, trimmed: absolute or "~/"-rooted
  std::string scope;       ///< a project key, or "all"
  std::string projection;  ///< "local" unless configured
  auto operator<=>(const RenderTarget&) const = default;
};

/// The target of one configuration row, or the body of its warning line.
Result<RenderTarget, std::string> parse_target(const Json& row);
/// Absolute, canonical as far as the path exists; never fails.
std::filesystem::path resolve(const std::filesystem::path& path);
/// The graph state files the target path (home-expanded, resolved) would overwrite.
std::vector<std::filesystem::path> state_file_collisions(const std::filesystem::path& resolved_target);
/// The accepted global targets in configured order; a warning for each refused row.
std::vector<RenderTarget> configured_targets();
/// Warns once when the project's settings carry rows the global list does not honour.
void warn_shadowed_local_rows(const std::vector<RenderTarget>& accepted);
/// Writes the whole file by atomic rename, creating its directory chain
/// (owner-only inside the state root); the error text on failure.
Result<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace jiv::backlog::projections
