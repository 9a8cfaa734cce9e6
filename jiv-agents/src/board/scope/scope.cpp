/*
 * Turns the configuration and the environment into project names and file locations for the board.
 * The readers that take a start directory look their keys up from there and treat a value of the
 * wrong type as absent, so a partly malformed table still yields its usable entries. Paths from
 * the configuration pass through the home expansion before they are tested for being absolute or
 * existing. The manifest reader stands apart: it uses only the path it is given.
 */
#include "board/scope/scope.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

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
  // A workspaces value that is not a table is a success with no projects; only a missing one is an
  // error.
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
      // emplace leaves an existing key alone, so the first claim on a key wins, be it a name or a
      // short name. If alpha has the short name "al" and a later project beta has it too, "al"
      // stays with alpha and beta is reached by its name only.
      map.emplace(name, name);
      if (!short_name.empty() && short_name != name) map.emplace(short_name, name);
    }
  }
  return map;
}

std::filesystem::path graph_json_path() {
  std::filesystem::path root;
  // An empty `JIV_HOME` counts as unset. A set one is the state root itself, with no `.jiv` added
  // below it.
  if (auto jh = env::nonempty("JIV_HOME")) {
    root = std::filesystem::path(std::string(*jh));
  } else {
    auto home = env::var("HOME");
    root = paths::state_root_in(home ? std::filesystem::path(*home) : std::filesystem::path());
  }
  return state_layout::place(root, "graph.json");
}

std::filesystem::path home_dot_jiv() {
  auto home = env::var("HOME");
  return paths::state_root_in(home ? std::filesystem::path(*home) : std::filesystem::path());
}

std::filesystem::path expand_home(std::string_view text) {
  if (text.starts_with("~/")) {
    // Both characters of "~/" are cut: with the slash kept, the right side would be an absolute
    // path and the join would discard the home. When `HOME` is unset the text falls through
    // unchanged.
    if (auto home = env::var("HOME")) return std::filesystem::path(*home) / std::string(text.substr(2));
  }
  return std::filesystem::path(std::string(text));
}

std::filesystem::path operator_lane_path(const std::filesystem::path& start) {
  auto text_at = [&](const agents_config::KeyPath& key) -> std::optional<std::string> {
    auto v = agents_config::config_lookup(start, key);
    const std::string* s = v ? v->as_string() : nullptr;
    // A value that is not text reads as absent, so the caller moves on to the next source.
    if (!s) return std::nullopt;
    return *s;
  };
  if (auto lane = text_at({"paths", "operator_lane"})) {
    const auto p = expand_home(*lane);
    return p.is_absolute() ? p : home_dot_jiv() / p;
  }
  if (auto dir = text_at({"state_dir"})) {
    const auto p = expand_home(*dir);
    // Unlike a relative lane, a relative state_dir is not placed under the home's `.jiv`; it is
    // skipped and the default below applies.
    if (p.is_absolute()) return p / "my-priorities.md";
  }
  return home_dot_jiv() / "my-priorities.md";
}

std::vector<std::filesystem::path> project_repo_paths(const std::filesystem::path& start) {
  std::vector<std::filesystem::path> out;
  // A linear scan drops repeats while keeping the order of first appearance. Paths are compared as
  // written, so "/a/b" and "/a/./b" count as two.
  auto add = [&](std::filesystem::path p) {
    for (const auto& have : out)
      if (have == p) return;
    out.push_back(std::move(p));
  };
  auto spaces = agents_config::config_lookup(start, {"work", "workspaces"});
  if (const auto* table = spaces ? spaces->as_table() : nullptr) {
    for (const auto& [workspace, value] : *table) {
      const auto* projects = value.get("projects");
      if (!projects || !projects->as_array()) continue;
      for (const auto& project : *projects->as_array()) {
        const auto* path = project.is_table() ? project.get("path") : nullptr;
        const std::string* text = path ? path->as_string() : nullptr;
        if (!text) continue;
        auto dir = expand_home(*text);
        std::error_code ec;
        // The error code overload reports a failed check as false instead of throwing, so one
        // unreadable entry does not stop the rest.
        if (dir.empty() || !std::filesystem::is_directory(dir, ec)) continue;
        // The root found is only a test here; the directory itself is listed. A project in a
        // subdirectory can therefore appear next to its own repository root when `start` lies in
        // the same repository.
        if (!paths::canonical_repo_root(dir)) continue;
        add(std::move(dir));
      }
    }
  }
  if (auto root = paths::canonical_repo_root(start)) add(*root);
  return out;
}

std::map<std::string, std::string> parse_manifest(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return out;
  const std::string body = buf.str();
  // The views below point into `body`, which must outlive the loop; keys and values are copied
  // into strings before they are stored.
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline needs its own case: npos + 1 wraps to 0, so the substring
    // would be the whole rest again and the loop would never end.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A fence is skipped but does not end the reading, so lines with a colon after a closing "---"
    // become entries too.
    if (text::trim(line, text::Blanks::Unicode) == "---") continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(text::trim(line.substr(0, colon), text::Blanks::Unicode));
    std::string_view raw = text::trim(line.substr(colon + 1), text::Blanks::Unicode);
    std::string value;
    if (raw.starts_with('"')) {
      // Text that opens with a quote but is not a valid JSON string loses all quotes at both ends
      // and keeps those inside, with no escapes decoded: `""half" open""` becomes `half" open`.
      auto decoded = json_text::parse(raw);
      if (decoded && decoded->is_string()) {
        value = decoded->get<std::string>();
      } else {
        while (raw.starts_with('"')) raw.remove_prefix(1);
        while (raw.ends_with('"')) raw.remove_suffix(1);
        value = std::string(raw);
      }
    } else {
      value = std::string(raw);
    }
    out[key] = std::move(value);
  }
  return out;
}

}  // namespace jiv::org_board::scope
