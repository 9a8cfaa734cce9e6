#pragma once
// The backlog board's scope: every project, or a set of project ids (cards
// without a project always show), chosen from the spawn's JIV_BOARD_SCOPE, then
// [mux] board_scope, then the repository's [project] id. The client that starts
// a mux server resolves it and hands its wire form to the server, which latches
// it for its life; and the two lookups that say where the backlog lives.

#include <filesystem>
#include <optional>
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
  /// True when nothing scopes the board (a missing project id, a bad setting):
  /// the scope is then every project and the description says why.
  bool unscoped = false;
};
/// The scope the board in a client started from `start` shows, and why.
ResolvedScope resolve_board_scope(const std::filesystem::path& start);

/// The value of JIV_BOARD_SCOPE: "all", else the names sorted by bytes joined with
/// "," (the empty text for no names).
std::string board_scope_wire(const BoardScope& scope);

/// The scope a mux server was started with, and the reason it prints once: the
/// scope of a non-blank JIV_BOARD_SCOPE ("latched at spawn: …"), else all projects.
ResolvedScope board_scope_from_spawn_env();

/// The trimmed, non-empty `name` strings of the members of the JSON text's
/// "projects" array; none when the text is not JSON, has no such array, or names none.
std::optional<std::set<std::string>> workspace_projects(std::string_view json_text);

/// True when JIV_TRACKER_BACKEND, trimmed, names a backend other than "graph".
bool external_backend_selected();

/// The backlog graph: JIV_GRAPH_JSON as it stands when set (even empty), else
/// graph.json placed under ~/.jiv (./.jiv without HOME) by the state layout.
std::filesystem::path graph_path();

}  // namespace jiv::backlog_view
