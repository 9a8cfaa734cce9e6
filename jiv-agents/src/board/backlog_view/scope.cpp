/*
 * Decides which projects the board shows and explains the choice in words a user can act on. On
 * the client side a non-blank JIV_BOARD_SCOPE wins, then mux.board_scope, then the repository's
 * project id, and the result can be written in a wire form that the server side parses again from
 * its own environment. An empty project set shows only cards without a project, whereas a
 * configuration that fails to name a scope widens to every project and sets `unscoped`. The last
 * two functions read the environment to tell where the backlog lives.
 */
#include "board/backlog_view/scope.h"

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "graph/model/settings.h"
#include "mux/settings/config_lookup.h"
#include "os/env/env.h"

namespace jiv::backlog_view {

namespace {

constexpr std::string_view kUnscoped =
    "no config.project.id here, so nothing scopes the board and it shows EVERY project; set project.id, or "
    "mux.board_scope=all to mean it on purpose";

// A default `BoardScope` has `all` set, so code that collects names has to start from this one, or
// the names would have no effect.
BoardScope none() { return BoardScope{false, {}}; }

}  // namespace

// The set keeps its names in byte order, so web and api come out as "api, web + unscoped" whatever
// order they were given in.
std::string BoardScope::describe() const {
  if (all) return "all projects";
  if (projects.empty()) return "unscoped cards only (the scope names no project)";
  std::string out;
  for (const auto& p : projects) out += (out.empty() ? "" : ", ") + p;
  return out + " + unscoped";
}

// Only the whole trimmed text "all" means every project. "All" or "all,web" is read as a list of
// project names.
BoardScope parse_board_scope(std::string_view text) {
  if (text::trim(text) == "all") return BoardScope{};
  BoardScope s = none();
  std::size_t at = 0;
  // After a trailing comma `at` equals the size; the piece there is empty and is dropped. "b, a,,a
  // ," gives b, a, an empty piece, a and another empty one, which leaves the set {a, b}.
  while (at <= text.size()) {
    const auto comma = text.find(',', at);
    const auto piece = text::trim(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (!piece.empty()) s.projects.insert(std::string(piece));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return s;
}

// The `unscoped` flag stays false wherever the scope was chosen on purpose, including an explicit
// "all". It is set only on the returns that widen to every project because the configuration named
// nothing usable.
ResolvedScope resolve_board_scope(const std::filesystem::path& start) {
  if (auto latched = env::var("JIV_BOARD_SCOPE"); latched && !text::trim(*latched).empty()) {
    BoardScope s = parse_board_scope(*latched);
    return {s, "JIV_BOARD_SCOPE=" + std::string(text::trim(*latched)) + ": " + s.describe()};
  }
  // Every way the configuration fails to scope the board shows every project and
  // says so: a board that silently hid cards would look like lost work.
  const std::string value(text::trim(mux_config::mux_setting(start, "mux", "board_scope").value_or("")));
  if (value == "all") return {BoardScope{}, "mux.board_scope=all: all projects"};
  if (value.starts_with("workspace:")) {
    // The 10 is the length of "workspace:". Trimming again after the cut lets "workspace: w" name
    // the workspace w.
    const std::string name(text::trim(std::string_view(value).substr(10)));
    const auto configured = mux_config::resolve_config_key(start, [&](const std::filesystem::path& f) {
      return mux_config::config_nested_str(f, "work", "workspaces", name);
    });
    // A workspace that is not configured and one whose JSON names no project both arrive here as
    // nothing, so they share the fallback and its message.
    if (auto projects = configured ? workspace_projects(*configured) : std::nullopt) {
      BoardScope s{false, std::move(*projects)};
      return {s, "mux.board_scope=workspace:" + name + ": " + s.describe()};
    }
    return {BoardScope{}, "mux.board_scope=workspace:" + name + ": work.workspaces." + name +
                              " names no project, so nothing scopes the board and it shows EVERY project; name a "
                              "project in that workspace, or set mux.board_scope=repo|all",
            true};
  }
  // An unset or blank setting behaves exactly like "repo".
  if (value.empty() || value == "repo") {
    const std::string id(text::trim(mux_config::mux_setting(start, "project", "id").value_or("")));
    if (id.empty()) return {BoardScope{}, std::string(kUnscoped), true};
    BoardScope s = none();
    s.projects.insert(id);
    return {s, "repo project " + id + ": " + id + " + unscoped"};
  }
  // Values reach this point only when they match no known form, for example "All", since the
  // comparisons respect case.
  return {BoardScope{}, "mux.board_scope=" + text::debug_quoted(value) +
                            " is not one of repo|all|workspace:<name>, so nothing scopes the board and it shows EVERY "
                            "project",
          true};
}

std::string board_scope_wire(const BoardScope& scope) {
  if (scope.all) return "all";
  std::string out;
  for (const auto& p : scope.projects) out += (out.empty() ? "" : ",") + p;
  return out;
}

// The server's side of the latch. A blank value or one that is not valid UTF-8 counts as unset and
// gives all projects, while "," is not blank and gives a scope with no names.
ResolvedScope board_scope_from_spawn_env() {
  const auto latched = env::var("JIV_BOARD_SCOPE");
  if (latched && text::valid_utf8(*latched) && !text::trim(*latched).empty()) {
    BoardScope s = parse_board_scope(*latched);
    return {s, "latched at spawn: " + s.describe()};
  }
  return {BoardScope{}, "not latched by a client spawn (JIV_BOARD_SCOPE unset): all projects"};
}

// Returns nothing in place of an empty set, because an empty set is a valid scope that hides every
// card with a project. The caller can then widen the board and say why.
std::optional<std::set<std::string>> workspace_projects(std::string_view json) {
  auto doc = json_text::parse(json);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto projects = doc->find("projects");
  if (projects == doc->end() || !projects->is_array()) return std::nullopt;
  std::set<std::string> names;
  for (const auto& member : *projects)
    if (auto name = json_text::str_member(member, "name")) {
      const auto trimmed = text::trim(*name);
      if (!trimmed.empty()) names.insert(std::string(trimmed));
    }
  if (names.empty()) return std::nullopt;
  return names;
}

// The comparison respects case, so "Graph" counts as another backend. An unset, blank or non-UTF-8
// value selects the built-in graph.
bool external_backend_selected() {
  const auto backend = env::var("JIV_TRACKER_BACKEND");
  if (!backend || !text::valid_utf8(*backend)) return false;
  const auto trimmed = text::trim(*backend);
  return !trimmed.empty() && trimmed != "graph";
}

std::filesystem::path graph_path() {
  if (auto set = env::var("JIV_GRAPH_JSON")) return std::filesystem::path(*set);
  // The store's own place: a state directory the operator moved (JIV_STATE_DIR,
  // a configured `state_dir`) moves the graph the board reads with it.
  return backlog::settings::graph_path();
}

}  // namespace jiv::backlog_view
