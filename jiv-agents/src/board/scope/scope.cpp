#include "board/scope/scope.h"

#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "os/env/env.h"

namespace jiv::org_board::scope {

Result<std::map<std::string, std::string>, std::string> project_map(const std::filesystem::path& start) {
  auto spaces = agents_config::config_lookup(start, {"work", "workspaces"});
  if (!spaces) return Err(std::string("no work.workspaces in any candidate config.toml"));
  std::map<std::string, std::string> map;
  const auto* table = spaces->as_table();
  if (!table) return map;
  auto text_of = [](const agents_config::ConfigValue& v, const char* key) -> std::string {
    const auto* m = v.get(key);
    const std::string* s = m ? m->as_string() : nullptr;
    return s ? *s : std::string();
  };
  for (const auto& [workspace, value] : *table) {
    const auto* projects = value.get("projects");
    if (!projects || !projects->as_array()) continue;
    for (const auto& project : *projects->as_array()) {
      if (!project.is_table()) continue;
      const std::string name = text_of(project, "name"), short_name = text_of(project, "short_name");
      if (name.empty()) continue;
      map.emplace(name, name);
      if (!short_name.empty() && short_name != name) map.emplace(short_name, name);
    }
  }
  return map;
}

std::filesystem::path graph_json_path() {
  std::filesystem::path root;
  if (auto jh = env::nonempty("JIV_HOME")) {
    root = std::filesystem::path(std::string(*jh));
  } else {
    auto home = env::var("HOME");
    root = paths::state_root_in(home ? std::filesystem::path(*home) : std::filesystem::path());
  }
  return state_layout::place(root, "graph.json");
}

std::filesystem::path operator_lane_path(const std::filesystem::path& start) {
  auto home = env::var("HOME");
  const std::filesystem::path home_dot_jiv =
      paths::state_root_in(home ? std::filesystem::path(*home) : std::filesystem::path());
  auto text_at = [&](const agents_config::KeyPath& key) -> std::optional<std::string> {
    auto v = agents_config::config_lookup(start, key);
    const std::string* s = v ? v->as_string() : nullptr;
    if (!s) return std::nullopt;
    return *s;
  };
  if (auto lane = text_at({"paths", "operator_lane"})) {
    // A "~/" lane with no HOME to expand stays a name under the home's `.jiv`.
    return agents_config::resolve_state_path(*lane, home_dot_jiv).value_or(home_dot_jiv / *lane);
  }
  if (auto dir = text_at({"state_dir"})) {
    const auto p = agents_config::resolve_state_path(*dir, {});
    if (p && p->is_absolute()) return *p / "my-priorities.md";
  }
  return home_dot_jiv / "my-priorities.md";
}

}  // namespace jiv::org_board::scope
