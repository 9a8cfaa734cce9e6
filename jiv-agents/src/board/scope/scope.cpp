#include "board/scope/scope.h"

#include "config/agents_config/agents_config.h"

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

}  // namespace jiv::org_board::scope
