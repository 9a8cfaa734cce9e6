/*
 * Looks up backlog settings by walking a ranked list of files and stopping at the first usable
 * value. candidates() fixes the ranking, read_flat() turns one file into JSON, and at() follows a
 * key path through it, so a missing or malformed file simply has no key and the walk moves on. The
 * state directory, its graph path and the tracker name also draw on environment variables, and
 * dispatch verbs stop at the first existing file, whatever it holds.
 */
#include "graph/model/settings.h"

#include <cstdlib>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "config/agents_config/config_json.h"
#include "graph/model/yaml_json.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::settings {

namespace fs = std::filesystem;
using model::Json;

namespace {

using text::valid_utf8;

// The result points into `v`, so callers keep the parsed value in a local for as long as they use
// it. A step through anything but an object, including the null of a malformed file, gives
// nullptr.
const Json* at(const Json& v, std::initializer_list<const char*> path) {
  const Json* cur = &v;
  for (const char* k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string lossy_text(const fs::path& p) {
  std::string s = p.string();
  if (valid_utf8(s)) return s;
  std::string out;
  for (char c : s) out += (static_cast<unsigned char>(c) < 0x80) ? c : '?';
  return out;
}

// The project's own files: a cloned repository must not be able to redirect the
// backlog's state, so `state_dir` is never taken from them.
bool is_project_file(const fs::path& p) {
  // The comparison is textual and matches because candidates() builds its project paths from the
  // same current directory. When that directory can't be read, candidates() lists no project files
  // either.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return false;
  return p.parent_path() == cwd / ".jiv";
}

}  // namespace

std::vector<fs::path> candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // One ceiling check on config.toml decides for both project files, since they share a directory.
  if (!ec && agents_config::within_search_ceiling(cwd / ".jiv" / "config.toml")) {
    out.push_back(cwd / ".jiv" / "config.toml");
    out.push_back(cwd / ".jiv" / "settings.yaml");
  }
  // The named file comes after its two siblings, so for most keys a config.toml beside it wins. If
  // the variable itself names config.toml, that path is listed twice.
  if (auto cfg = env::nonempty("JIV_CONFIG")) {
    fs::path p(*cfg);
    fs::path parent = p.parent_path();
    out.push_back(parent / "config.toml");
    out.push_back(parent / "settings.yaml");
    out.push_back(p);
  }
  // An explicit global path replaces both default global files and is not held to the search
  // ceiling.
  if (auto global = env::nonempty("JIV_GLOBAL_SETTINGS_PATH")) {
    out.emplace_back(*global);
  } else if (auto root = paths::user_state_root(paths::EmptyHome::IsUnset)) {
    fs::path g = *root / "config.toml";
    if (agents_config::within_search_ceiling(g)) {
      out.push_back(g);
      out.push_back(*root / "settings.yaml");
    }
  }
  return out;
}

Json read_flat(const fs::path& path) {
  auto read = safe_read::read_regular(path, safe_read::kConfigCap);
  if (!read) return Json::object();
  std::string text = std::move(*read);
  // Text that is not UTF-8 counts as an empty object, not as malformed null.
  if (!valid_utf8(text)) return Json::object();
  if (path.extension() == ".toml") {
    auto doc = agents_config::parse_document(text);
    if (!doc) return nullptr;  // a malformed file reads as null, which callers tell from a missing one
    // The settings keep a non-finite float as it was written.
    return agents_config::to_json(*doc, agents_config::NonFinite::keep);
  }
  // A malformed file (a key that is not text, or aliases that expand past the
  // bound) reads as null. The file's own cap bounds its text.
  auto doc = model::yaml_to_json(text, {.max_bytes = safe_read::kConfigCap});
  return doc ? std::move(*doc) : Json(nullptr);
}

std::vector<Json> config_candidates() {
  std::vector<Json> out;
  for (const auto& c : candidates()) out.push_back(read_flat(c));
  return out;
}

fs::path expand_home(std::string_view text) {
  // Only "~/" is expanded: a bare "~" or "~x/y" stays literal, as does everything when HOME is
  // unset.
  if (text.size() >= 2 && text.substr(0, 2) == "~/") {
    if (auto home = env::var("HOME")) return fs::path(*home) / std::string(text.substr(2));
  }
  return fs::path(std::string(text));
}

std::optional<fs::path> state_dir() {
  if (auto dir = env::nonempty("JIV_STATE_DIR")) return expand_home(lossy_text(fs::path(*dir)));
  // The named file is read before the candidate walk, so here it outranks its siblings, the
  // reverse of the order in candidates().
  if (auto cfg = env::nonempty("JIV_CONFIG")) {
    Json v = read_flat(*cfg);
    if (const Json* s = at(v, {"state_dir"}); s && s->is_string()) return expand_home(s->get<std::string>());
  }
  for (const auto& c : candidates()) {
    if (is_project_file(c)) continue;
    Json v = read_flat(c);
    if (const Json* s = at(v, {"state_dir"}); s && s->is_string()) return expand_home(s->get<std::string>());
  }
  return paths::user_state_root();
}

// Without a state directory the graph is placed under a relative ".jiv", resolved against the
// current directory.
fs::path graph_path() { return state_layout::place(state_dir().value_or(fs::path(".jiv")), "graph.json"); }

std::string tracker_backend() {
  auto v = env::var("JIV_TRACKER_BACKEND");
  // Trimming only tests for blankness; " linear " is returned with its spaces.
  if (v && text::valid_utf8(*v) && !text::trim(*v, text::Blanks::Unicode).empty()) return *v;
  return "graph";
}

std::string node_id_prefix() {
  for (const auto& c : candidates()) {
    Json v = read_flat(c);
    if (const Json* p = at(v, {"backlog", "id_prefix"});
        p && p->is_string() && !p->get_ref<const std::string&>().empty())
      return p->get<std::string>();
  }
  return "ab-";
}

std::uint64_t node_id_hex_width() {
  for (const auto& c : candidates()) {
    Json v = read_flat(c);
    const Json* w = at(v, {"backlog", "id_hex_width"});
    // A float such as 4.0 or a quoted "6" is no integer, so the search goes on to the next file.
    if (!w || !w->is_number_integer()) continue;
    if (!w->is_number_unsigned() && w->get<std::int64_t>() < 0) continue;
    std::uint64_t width = w->get<std::uint64_t>();
    if (width >= 4 && width <= 8) return width;
  }
  return 8;
}

std::pair<std::vector<std::string>, std::vector<std::string>> dispatch_verbs_from_config() {
  std::vector<std::string> allowed = {"/target", "/think", "/blueprint"};
  std::vector<std::string> registry;
  // The first candidate that exists decides; absent files are passed over.
  for (const auto& c : candidates()) {
    std::error_code ec;
    // read_flat() gives an empty object for a missing file, so existence has to be tested
    // separately to tell "absent" from "present without verbs".
    if (!fs::is_regular_file(c, ec)) continue;
    Json v = read_flat(c);
    if (const Json* list = at(v, {"dispatch", "allowed_verbs"}); list && list->is_array()) {
      // Clearing the defaults first lets an empty list mean that no verb is allowed.
      allowed.clear();
      for (const auto& e : *list)
        if (e.is_string()) allowed.push_back(e.get<std::string>());
    }
    if (const Json* reg = at(v, {"dispatch", "verb_registry"}); reg && reg->is_object())
      for (auto it = reg->begin(); it != reg->end(); ++it) registry.push_back(it.key());
    // Stops even when this file has no dispatch section; the defaults then stand and later files
    // are not consulted.
    break;
  }
  return {allowed, registry};
}

std::optional<std::string> project_root(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (const auto& c : candidates()) {
    Json v = read_flat(c);
    if (const Json* spaces = at(v, {"work", "workspaces"}); spaces && spaces->is_object()) {
      // Iterating an object yields its values, so the workspace's own name plays no part in the
      // match.
      for (const auto& ws : *spaces) {
        const Json* projects = at(ws, {"projects"});
        if (!projects || !projects->is_array()) continue;
        for (const auto& p : *projects) {
          const Json* n = at(p, {"name"});
          const Json* path = at(p, {"path"});
          // An entry that matches by name but lacks a text path is passed over, and the search
          // continues.
          if (n && n->is_string() && path && path->is_string() && n->get_ref<const std::string&>() == name)
            return lossy_text(expand_home(path->get<std::string>()));
        }
      }
    }
    // Within one file the workspace lists are searched before this table; both come before the
    // next file.
    if (const Json* projects = at(v, {"work", "projects"}); projects && projects->is_object()) {
      for (auto it = projects->begin(); it != projects->end(); ++it) {
        const Json* path = at(it.value(), {"path"});
        if (it.key() == name && path && path->is_string()) return lossy_text(expand_home(path->get<std::string>()));
      }
    }
  }
  return std::nullopt;
}

}  // namespace jiv::backlog::settings
