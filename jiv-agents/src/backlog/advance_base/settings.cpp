/*
 * Finds the settings files that apply, merges them into one JSON mapping and reads two switches
 * from it. Candidates are listed from strongest to weakest, and the loaders walk that list
 * backwards, so each merge lets a stronger file overwrite what weaker ones set. TOML and YAML both
 * become the same JSON form before merging. Nothing is cached: each switch query reads and merges
 * the files again. A file that fails to parse is left out and reported, while the others still
 * count.
 */
#include "backlog/advance_base/settings.h"

#include <cstdio>
#include <system_error>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "config/agents_config/config_json.h"
#include "graph/model/yaml_json.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::advance_settings {

namespace {

// Settings files come with a repository: what one may make this process read
// and build is bounded like any other outside text.
constexpr std::size_t kSettingsCap = safe_read::kMiB;

// Tests for existence, not for a directory, because a linked worktree has a .git file where the
// main checkout has a directory. An error reads as absent.
bool has_git_entry(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / ".git", ec);
}

std::optional<fs::path> repo_root_of_cwd() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return std::nullopt;
  for (;;) {
    if (has_git_entry(dir)) return dir;
    // The filesystem root is its own parent, so without this test the loop would never end there.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

std::vector<fs::path> settings_candidates(const std::optional<fs::path>& project) {
  std::vector<fs::path> out;
  std::optional<fs::path> root = project;
  if (!root) {
    // JIV_CONFIG matters only when no project is given, and then it stands alone: neither
    // repository nor global files join it.
    if (auto cfg = env::nonempty("JIV_CONFIG")) return {fs::path(*cfg)};
    root = repo_root_of_cwd();
    // Outside a repository the list is empty, so the global files are not consulted either and the
    // switches take their defaults.
    if (!root) return {};
  }
  out.push_back(*root / ".jiv" / "config.toml");
  out.push_back(*root / ".jiv" / "settings.yaml");
  if (env::var("JIV_NO_CANONICAL_CONFIG").value_or("") != "1") {
    if (auto canon = paths::canonical_repo_root(*root)) {
      fs::path toml = *canon / ".jiv" / "config.toml", yaml = *canon / ".jiv" / "settings.yaml";
      bool seen = false;
      // In the main checkout the canonical root is the root itself, so its pair is already listed.
      // Adding it again would change no result but would read each file, and warn about a bad one,
      // twice.
      for (const auto& c : out) seen = seen || same_path(c, toml) || same_path(c, yaml);
      if (!seen) {
        out.push_back(toml);
        out.push_back(yaml);
      }
    }
  }
  // One named global file replaces both home files. An empty value counts as unset and falls
  // through to HOME.
  if (auto global = env::nonempty("JIV_GLOBAL_SETTINGS_PATH")) {
    out.emplace_back(*global);
  } else if (auto home = env::var("HOME")) {
    out.push_back(fs::path(*home) / ".jiv" / "config.toml");
    out.push_back(fs::path(*home) / ".jiv" / "settings.yaml");
  }
  return out;
}

std::optional<Json> parse_file(const fs::path& path) {
  auto read = safe_read::read_regular(path, kSettingsCap);
  if (!read || !text::valid_utf8(*read)) return std::nullopt;
  std::optional<Json> value;
  if (path.extension().string() == ".toml") {
    auto doc = agents_config::parse_document(*read);
    if (!doc) return std::nullopt;
    value = agents_config::to_json(*doc, agents_config::NonFinite::keep);
  } else {
    value = model::yaml_to_json(*read, {.max_bytes = kSettingsCap});
    // A document with nothing in it holds no settings, and stops no other file.
    if (value && value->is_null()) value = Json::object();
  }
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

void deep_merge(Json& base, const Json& overlay) {
  // Anything but two mappings leaves the base untouched at the top level; below it, a differing
  // kind is replaced.
  if (!overlay.is_object() || !base.is_object()) return;
  for (auto it = overlay.begin(); it != overlay.end(); ++it) {
    auto found = base.find(it.key());
    // Recursion needs a mapping on both sides. Merging {"a":{"c":5},"d":7} into
    // {"a":{"b":1,"c":2},"d":{"e":1}} gives {"a":{"b":1,"c":5},"d":7}. Lists are replaced whole.
    if (found != base.end() && found->is_object() && it->is_object())
      deep_merge(*found, *it);
    else
      base[it.key()] = *it;
  }
}

Json unwrap_config_dict(Json value) {
  if (!value.is_object()) return value;
  auto cfg = value.find("config");
  if (cfg == value.end() || !cfg->is_object()) return value;
  // The mapping is moved out before the erase, which destroys the element it lived in. For example
  // {"config":{"a":1},"a":2,"b":3} becomes {"a":1,"b":3}. A config that is not a mapping stays as
  // an ordinary key.
  Json overlay = std::move(*cfg);
  value.erase("config");
  deep_merge(value, overlay);
  return value;
}

Json load_merged(const std::optional<fs::path>& project) {
  auto candidates = settings_candidates(project);
  Json merged = Json::object();
  // Weakest first: the overlay wins in each merge, so the first candidate, merged last, has the
  // final say.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    // A missing file is normal and skipped silently; a warning is for a file that exists but does
    // not parse.
    if (!is_regular(*it)) continue;
    auto parsed = parse_file(*it);
    if (!parsed) {
      std::fprintf(stderr, "jiv: warning: settings file at %s failed to parse; using defaults\n", it->c_str());
      continue;
    }
    deep_merge(merged, *parsed);
  }
  // Unwrapping once, after the merge, lets a config mapping from the weakest file override
  // top-level keys of the strongest.
  return unwrap_config_dict(std::move(merged));
}

std::pair<Json, std::vector<std::string>> load_global_merged() {
  std::vector<fs::path> candidates;
  if (auto global = env::nonempty("JIV_GLOBAL_SETTINGS_PATH")) {
    candidates.emplace_back(*global);
  } else if (auto home = env::var("HOME")) {
    candidates.push_back(fs::path(*home) / ".jiv" / "config.toml");
    candidates.push_back(fs::path(*home) / ".jiv" / "settings.yaml");
  }
  Json merged = Json::object();
  std::vector<std::string> bad;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (!is_regular(*it)) continue;
    auto parsed = parse_file(*it);
    if (!parsed) {
      // The walk runs backwards, so inserting at the front returns the bad paths in candidate
      // order.
      bad.insert(bad.begin(), it->string());
      continue;
    }
    // Unlike load_merged, each file is unwrapped before it is merged, so a config mapping in the
    // YAML file does not override the TOML file's top-level keys.
    deep_merge(merged, unwrap_config_dict(std::move(*parsed)));
  }
  return {std::move(merged), std::move(bad)};
}

// Numbers are true unless zero. Strings are trimmed and lowercased in ASCII, so " Yes " is true; a
// word outside the two lists, such as "y", gives the fallback, as do null, lists and mappings.
bool coerce_bool(const Json* value, bool fallback) {
  if (!value) return fallback;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  if (value->is_string()) {
    std::string t(text::trim(value->get_ref<const std::string&>(), text::Blanks::Unicode));
    for (auto& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
    if (t == "0" || t == "no" || t == "off" || t == "false") return false;
  }
  return fallback;
}

bool autonomy_master_enabled(const std::optional<fs::path>& project) {
  Json merged = load_merged(project);
  auto a = merged.find("autonomy");
  if (a == merged.end()) return true;
  // A bare flag in place of the table reads as a switch someone meant to turn off.
  if (!a->is_object()) return false;
  auto e = a->find("enabled");
  return coerce_bool(e == a->end() ? nullptr : &*e, true);
}

bool auto_continue_enabled_setting(const std::optional<fs::path>& project) {
  Json merged = load_merged(project);
  auto a = merged.find("auto_continue");
  // The opposite of the autonomy switch's default: a missing entry is off, and so is a bare flag,
  // even auto_continue = true.
  if (a == merged.end() || !a->is_object()) return false;
  auto e = a->find("enabled");
  return coerce_bool(e == a->end() ? nullptr : &*e, false);
}

}  // namespace jiv::backlog::advance_settings
