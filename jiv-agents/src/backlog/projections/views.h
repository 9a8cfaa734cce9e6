#pragma once
// The views replayed after the graph changes: graph.md and the board pages that
// `jiv board-render` draws for the configured render targets, and the local
// board page opened with the system's default handler.

#include <string>
#include <vector>

#include "backlog/projections/board.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::backlog::projections {

/// Runs `jiv board-render` with the request on its standard input under a
/// 600-second limit: what it printed and how it ended, or why it could not run.
Result<bounded_cmd::Output, std::string> board_render(const Json& request);
/// As above with another limit, in whole seconds (tests).
Result<bounded_cmd::Output, std::string> board_render(const Json& request, std::uint64_t limit_secs);
/// Renders the local board page and the configured targets; the count that failed.
std::size_t render_local_targets();
/// `jiv backlog render-views [--graph PATH]`.
int run_render_views(const std::vector<std::string>& args);
/// `jiv backlog view`.
int run_view(const std::vector<std::string>& args);

/// Whether `enabled` and `vault` of the `obsidian` table are both set.
bool vault_enabled(const Json& settings);
/// The jiv-agents line that names the update which brings a jiv that knows a request member.
inline constexpr const char* kUpdateHint = "`jiv doctor update --rust`";

}  // namespace jiv::backlog::projections
