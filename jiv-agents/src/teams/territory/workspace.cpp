#include "teams/territory/workspace.h"

#include <vector>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "os/env/env.h"

namespace jiv::territory {

std::string normalize_path(std::string_view path) {
  std::string expanded(path);
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = env::var("HOME")) {
      std::string_view rest = path.substr(1);
      while (rest.starts_with('/')) rest.remove_prefix(1);
      expanded = text::utf8_lossy(*home);
      if (!rest.empty()) expanded += "/" + std::string(rest);
    }
  }
  const bool absolute = expanded.starts_with('/');
  std::vector<std::string_view> parts;
  std::string_view rest(expanded);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (piece.empty() || piece == ".") {
    } else if (piece == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(piece);
    } else {
      parts.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  if (absolute) return "/" + out;
  return out.empty() ? std::string(".") : out;
}

std::map<std::string, std::string> workspace_paths(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  const auto work = agents_config::config_lookup(dir, {"work"});
  if (!work || !work->is_table()) return out;
  auto text_at = [](const agents_config::ConfigValue& v, const char* key) -> const std::string* {
    const agents_config::ConfigValue* m = v.get(key);
    const std::string* s = m ? m->as_string() : nullptr;
    return s && !s->empty() ? s : nullptr;
  };
  if (const auto* spaces = work->get("workspaces"); spaces && spaces->as_table()) {
    for (const auto& [name, space] : *spaces->as_table()) {
      const agents_config::ConfigValue* projects = space.is_table() ? space.get("projects") : nullptr;
      if (!projects || !projects->as_array()) continue;
      for (const auto& project : *projects->as_array()) {
        if (!project.is_table()) continue;
        const std::string* pname = text_at(project, "name");
        const std::string* ppath = text_at(project, "path");
        if (pname && ppath && !out.contains(*pname)) out.emplace(*pname, normalize_path(*ppath));
      }
    }
  }
  if (const auto* projects = work->get("projects"); projects && projects->as_table()) {
    for (const auto& [name, project] : *projects->as_table()) {
      if (name.empty() || out.contains(name)) continue;
      if (const std::string* ppath = project.is_table() ? text_at(project, "path") : nullptr)
        out.emplace(name, normalize_path(*ppath));
    }
  }
  return out;
}

bool coerce_affirmative(const agents_config::ConfigValue& value) {
  if (auto b = value.as_bool()) return *b;
  if (auto i = value.as_integer()) return *i != 0;
  if (const std::string* s = value.as_string()) {
    const std::string_view t = text::trim(*s, text::Blanks::Unicode);
    return t == "1" || t == "on" || t == "yes" || t == "true";
  }
  return false;
}

}  // namespace jiv::territory
