/*
 * Settles which projects the board covers and words the reason for it. `resolve_board_scope` takes
 * the first source that speaks: the environment variable, then the configured setting, which may
 * point to a workspace's list or to the repository's project id. Lists from the environment and
 * from workspaces go through the same parser.
 */
#include "mux/settings/board_scope.h"

#include "base/text/text.h"
#include "mux/settings/config_lookup.h"
#include "os/env/env.h"

namespace jiv::backlog_view {

namespace {

constexpr std::string_view kUnscoped =
    "no config.project.id here, so nothing scopes the board and it shows EVERY project; set project.id, or "
    "mux.board_scope=all to mean it on purpose";

// `all` must be cleared explicitly, because a default `BoardScope` covers every project.
BoardScope none() { return BoardScope{false, {}}; }

}  // namespace

std::string BoardScope::describe() const {
  if (all) return "all projects";
  if (projects.empty()) return "unscoped cards only (the scope names no project)";
  std::string out;
  for (const auto& p : projects) out += (out.empty() ? "" : ", ") + p;
  return out + " + unscoped";
}

BoardScope parse_board_scope(std::string_view text) {
  // The word counts only when it stands alone: "all,web" yields two projects named "all" and
  // "web".
  if (text::trim(text) == "all") return BoardScope{};
  BoardScope s = none();
  std::size_t at = 0;
  // `at` may equal the size, where `substr` gives an empty piece; this covers empty text and a
  // trailing comma. "b, a,,a ," splits into b, a, empty, a and empty, which leaves the set {a, b}.
  while (at <= text.size()) {
    const auto comma = text.find(',', at);
    const auto piece = text::trim(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (!piece.empty()) s.projects.insert(std::string(piece));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return s;
}

ResolvedScope resolve_board_scope(const std::filesystem::path& start) {
  // A variable that is set but blank does not count and falls through to the configuration.
  if (auto latched = env::var("JIV_BOARD_SCOPE"); latched && !text::trim(*latched).empty()) {
    BoardScope s = parse_board_scope(*latched);
    return {s, "JIV_BOARD_SCOPE=" + *latched + ": " + s.describe()};
  }
  const std::string value(text::trim(mux_config::mux_setting(start, "mux", "board_scope").value_or("")));
  if (value == "all") return {BoardScope{}, "mux.board_scope=all: all projects"};
  if (value.starts_with("workspace:")) {
    // "workspace:" is 10 characters long, so the rest is the workspace's name.
    const std::string name = value.substr(10);
    BoardScope s = none();
    // A workspace's projects are the comma-separated ids its configured value names.
    auto projects = mux_config::resolve_config_key(start, [&](const std::filesystem::path& f) {
      return mux_config::config_nested_str(f, "work", "workspaces", name);
    });
    if (projects) s = parse_board_scope(*projects);
    // A workspace may not widen the board to everything: a configured value of "all" is turned
    // into the empty scope.
    if (s.all) s = none();
    return {s, "mux.board_scope=" + value + ": " + s.describe()};
  }
  if (value.empty() || value == "repo") {
    const std::string id(text::trim(mux_config::mux_setting(start, "project", "id").value_or("")));
    if (id.empty()) return {none(), std::string(kUnscoped)};
    BoardScope s = none();
    // The id is inserted whole, not parsed as a list, so a comma in it would be part of the name.
    s.projects.insert(id);
    return {s, "config.project.id=" + id + ": " + s.describe()};
  }
  return {none(), "mux.board_scope=" + value +
                      " is not one of repo|all|workspace:<name>, so nothing scopes the board and it shows EVERY project"};
}

}  // namespace jiv::backlog_view
