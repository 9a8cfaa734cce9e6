#pragma once
// The backlog board's scope: every project, or a set of project ids (cards
// without a project always show), chosen from the spawn's JIV_BOARD_SCOPE, then
// [mux] board_scope, then the repository's [project] id.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace jiv::backlog_view {

struct BoardScope {
  bool all = true;
  std::set<std::string> projects;  ///< when not all
  /// "all projects", "unscoped cards only (the scope names no project)", or the
  /// sorted names joined with ", " and " + unscoped".
  std::string describe() const;
  bool operator==(const BoardScope&) const = default;
};

/// "all" (trimmed) is every project; otherwise the comma-separated names, trimmed, empty ones dropped.
BoardScope parse_board_scope(std::string_view text);

struct ResolvedScope {
  BoardScope scope;
  std::string description;
};
/// The scope the board in a client started from `start` shows, and why.
ResolvedScope resolve_board_scope(const std::filesystem::path& start);

}  // namespace jiv::backlog_view
