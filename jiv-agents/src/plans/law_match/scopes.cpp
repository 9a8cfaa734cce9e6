/*
 * Maps a directory to the project name the settings give it, and uses that name to drop law rows
 * that belong to other projects. Settings files are read in a fixed order into one flat list of
 * names and paths, and lookups take the first match, so earlier files win. The row filters resolve
 * the current directory on each call and let rows through unfiltered when no project is found. The
 * node id shape test at the end stands apart from this and reads no settings.
 */
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "config/agents_config/config_json.h"
#include "graph/model/yaml_json.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "plans/decision_index/decision_index.h"
#include "plans/law_match/law_match.h"

namespace jiv::law_match {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A settings file is small; a larger one is no settings file of ours.
constexpr std::size_t kSettingsCap = 1 << 20;

// An unreadable, oversized or unparsable TOML file gives nullopt, which the caller treats as a
// file to skip. Any extension other than ".toml" goes to the YAML reader.
std::optional<Json> read_settings(const fs::path& source) {
  auto text = safe_read::read_regular(source, kSettingsCap);
  if (!text) return std::nullopt;
  if (source.extension() == ".toml") {
    auto doc = agents_config::parse_document(*text);
    if (!doc) return std::nullopt;
    return agents_config::to_json(*doc);
  }
  return backlog::model::yaml_to_json(*text);
}

// With HOME=/home/u, "~/app" becomes "/home/u/app", because substr(1) keeps the slash. A bare "~"
// or "~name/app" stays as it is, and so does the path when HOME is unset.
std::string expand_home(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  auto home = env::var("HOME");
  return home ? *home + path.substr(1) : path;
}

// The pointer leads into `obj`, so it must not outlive it. Null covers a missing key, a value that
// is not a string and an `obj` that is not an object.
const std::string* string_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.string()); }

// The path component right after the first `marker`, up to the next "/".
std::string component_after(const std::string& s, std::string_view marker) {
  auto at = s.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t from = at + marker.size();
  return s.substr(from, s.find('/', from) == std::string::npos ? std::string::npos : s.find('/', from) - from);
}

std::string last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Order is precedence: the working directory's files come before the global ones, and TOML before
// YAML in each directory. An unreadable working directory leaves just the global pair.
std::vector<fs::path> settings_sources() {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::path cwd = fs::current_path(ec); !ec) {
    out.push_back(cwd / ".jiv" / "config.toml");
    out.push_back(cwd / ".jiv" / "settings.yaml");
  }
  fs::path global;
  if (auto set = env::var("JIV_GLOBAL_SETTINGS_PATH")) {
    // The variable names a file, but what counts is its directory: "/x/any.yaml" leads to
    // "/x/config.toml" and "/x/settings.yaml".
    const fs::path named(*set);
    // A path with no parent ("/") names ".", a bare file name the empty directory.
    global = named.empty() || !named.has_relative_path() ? fs::path(".") : named.parent_path();
  } else if (auto home = env::var("HOME")) {
    global = fs::path(*home) / ".jiv";
  } else {
    global = fs::path(".") / ".jiv";
  }
  out.push_back(global / "config.toml");
  out.push_back(global / "settings.yaml");
  return out;
}

// Two layouts feed the list: a `projects` array under each entry of work.workspaces, then the
// work.projects map keyed by name. Malformed entries are skipped one by one, and duplicates stay
// in, so the lookups decide by order.
std::vector<ProjectEntry> iter_settings_projects(const std::vector<fs::path>& sources) {
  std::vector<ProjectEntry> out;
  for (const fs::path& source : sources) {
    auto doc = read_settings(source);
    if (!doc || !doc->is_object()) continue;
    auto work = doc->find("work");
    if (work == doc->end() || !work->is_object()) continue;
    if (auto ws = work->find("workspaces"); ws != work->end() && ws->is_object())
      for (const auto& [_, workspace] : ws->items()) {
        if (!workspace.is_object()) continue;
        auto projects = workspace.find("projects");
        if (projects == workspace.end() || !projects->is_array()) continue;
        for (const Json& p : *projects) {
          const std::string* name = string_at(p, "name");
          const std::string* path = string_at(p, "path");
          if (name && path) out.push_back({*name, expand_home(*path)});
        }
      }
    if (auto projects = work->find("projects"); projects != work->end() && projects->is_object())
      for (const auto& [name, entry] : projects->items())
        if (const std::string* path = string_at(entry, "path")) out.push_back({name, expand_home(*path)});
  }
  return out;
}

// The match is on the whole path: "/r/app/" finds an entry "/r/app", but "/r/app/src" does not.
std::optional<std::string> project_in_sources(const fs::path& dir, const std::vector<fs::path>& sources) {
  std::string want = path_text(dir);
  while (!want.empty() && want.back() == '/') want.pop_back();
  for (const auto& p : iter_settings_projects(sources))
    if (p.path == want) return p.name;
  return std::nullopt;
}

std::optional<std::string> project_by_repo_basename(std::string_view name, const std::vector<ProjectEntry>& projects) {
  for (const auto& p : projects)
    if (last_component(p.path) == name) return p.name;
  return std::nullopt;
}

Result<std::string, std::string> resolve_project(const std::optional<fs::path>& dir, const std::vector<fs::path>& sources) {
  fs::path d;
  if (dir) {
    d = *dir;
  } else {
    std::error_code ec;
    d = fs::current_path(ec);
    if (ec) return Err("cwd unreadable (" + ec.message() + ")");
  }
  const std::string s = path_text(d);
  // For "/r/app/.claude/x" the project is looked up at "/r/app". A failed lookup falls through to
  // the steps below.
  if (auto at = s.find("/.claude/"); at != std::string::npos && at > 0)
    if (auto name = project_in_sources(fs::path(s.substr(0, at)), sources)) return *name;
  // Under these markers the directory's own path is not the configured one, so the component after
  // the marker is compared with the last component of each project path:
  // "/h/.jiv/worktrees/app/t1" finds the project at "/src/app".
  for (std::string_view marker : {std::string_view("/.jiv/worktrees/"), std::string_view("/workspaces/")}) {
    const std::string repo = component_after(s, marker);
    if (repo.empty()) continue;
    if (auto name = project_by_repo_basename(repo, iter_settings_projects(sources))) return *name;
  }
  if (auto name = project_in_sources(d, sources)) return *name;
  return Err("no work.workspaces project names " + d.string() + "; add it to the work map");
}

std::vector<Json> scope_filtered_rows(std::vector<Json> rows) {
  auto project = resolve_project(std::nullopt, settings_sources());
  if (!project) return rows;
  decision_index::retain_in_scope(rows, *project);
  return rows;
}

Json scope_split_answer_in(std::vector<Json> rows, const std::vector<fs::path>& sources) {
  Json out = Json::object();
  out["ok"] = true;
  out["kept"] = Json::array();
  std::size_t hidden = 0;
  auto project = resolve_project(std::nullopt, sources);
  if (!project) std::fprintf(stderr, "jiv inbox law: project unresolvable (%s); nothing hidden\n", project.error().c_str());
  for (auto& row : rows) {
    const std::string* lane = string_at(row, "lane");
    // Rows of other lanes, or with no lane, are kept whatever their scope. An unresolved project
    // hides nothing.
    if (project && lane && *lane == "law" && !decision_index::row_in_scope(row, *project)) {
      ++hidden;
      continue;
    }
    out["kept"].push_back(std::move(row));
  }
  out["hidden"] = hidden;
  out["note"] = hidden > 0 ? " (hid " + std::to_string(hidden) + " out-of-scope)" : std::string();
  return out;
}

Json scope_split_rows(std::vector<Json> rows) { return scope_split_answer_in(std::move(rows), settings_sources()); }

// The split is at the first dash: up to 8 lowercase letters or digits starting with a letter, then
// 4 to 8 hex digits. "ab-12cd3" passes and "x-12" fails. A second dash falls into the suffix and
// fails the hex test. This checks shape alone, so an ordinary word such as "a-deed" passes too.
bool matches_node_id_shape(std::string_view id) {
  auto dash = id.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view prefix = id.substr(0, dash), suffix = id.substr(dash + 1);
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (prefix.empty() || prefix.size() > 8 || !lower(prefix.front())) return false;
  for (char c : prefix.substr(1))
    if (!lower(c) && !digit(c)) return false;
  if (suffix.size() < 4 || suffix.size() > 8) return false;
  for (char c : suffix)
    if (!hex(c)) return false;
  return true;
}

}  // namespace jiv::law_match
