/*
 * Finds the plans directory, the state directory and the events file from environment variables,
 * configuration and defaults. Lookups go through live_lookup, which reads a YAML file named by
 * JIV_CONFIG or else the usual configuration files, and cfg_str narrows the result to texts. The
 * directory functions then sort a value into template, home-relative, relative or absolute before
 * making a path of it. global_events_json sits on top and tries its sources in a fixed order.
 */
#include "config/paths_cli/paths_cli.h"

#include <yaml-cpp/yaml.h>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "plans/plans_path/plans_path.h"

namespace jiv::paths_cli {

namespace fs = std::filesystem;
using agents_config::ConfigValue;

namespace {

constexpr std::uint64_t kGitBoundSecs = 60;

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<ConfigValue> yaml_at(const YAML::Node& root, const agents_config::KeyPath& key) {
  YAML::Node cur = root;
  for (const auto& k : key) {
    if (!cur.IsMap()) return std::nullopt;
    YAML::Node next = cur[k];
    if (!next.IsDefined() || next.IsNull()) return std::nullopt;
    cur = next;
  }
  // A key that names a map or a list counts as absent.
  if (!cur.IsScalar()) return std::nullopt;
  // A plain true/false is a boolean; any other scalar (quoted ones included) is a text.
  if (cur.Tag() != "!") {
    bool b = false;
    if (YAML::convert<bool>::decode(cur, b)) return ConfigValue(b);
  }
  return ConfigValue(cur.Scalar());
}

}  // namespace

// Once JIV_CONFIG names a .yml or .yaml file, that file alone answers: if it cannot be read or
// parsed the result is nothing, with no fallback to config_lookup. The extension is compared with
// case, so .YML goes to config_lookup.
std::optional<ConfigValue> live_lookup(const fs::path& cwd, const agents_config::KeyPath& key) {
  if (auto cfg = env::var("JIV_CONFIG"); cfg && !cfg->empty()) {
    std::string ext = fs::path(*cfg).extension().string();
    if (ext == ".yml" || ext == ".yaml") {
      auto text = safe_read::read_regular(*cfg, safe_read::kConfigCap);
      if (!text) return std::nullopt;
      YAML::Node doc;
      try {
        doc = YAML::Load(*text);
      } catch (const YAML::Exception&) {
        return std::nullopt;
      }
      if (auto v = yaml_at(doc, key)) return v;
      agents_config::KeyPath under{"config"};
      under.insert(under.end(), key.begin(), key.end());
      return yaml_at(doc, under);
    }
  }
  return agents_config::config_lookup(cwd, key);
}

// A value of another kind reads as absent, so a TOML plans_dir = 5 leaves the caller with its
// default.
std::optional<std::string> cfg_str(const fs::path& cwd, const agents_config::KeyPath& key) {
  auto v = live_lookup(cwd, key);
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

// A returned text is the refusal; nothing means the value passed.
std::optional<std::string> glob_check(std::string_view name, std::string_view value) {
  if (value.find_first_of("*?[") == std::string_view::npos) return std::nullopt;
  return std::string(name) + " contains glob character(s); glob characters are not allowed in path values";
}

// True for a single-braced name such as "{a}". Doubled braces do not count: in "{{a}}" the first
// brace encloses "{a", which holds another brace, and the second is skipped because a brace
// precedes it. "{}" is no template either.
bool has_template(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '{' || (i > 0 && t[i - 1] == '{')) continue;
    auto close = t.find('}', i + 1);
    if (close == std::string_view::npos) continue;
    std::string_view inner = t.substr(i + 1, close - i - 1);
    if (inner.empty() || inner.find('{') != std::string_view::npos) continue;
    if (close + 1 < t.size() && t[close + 1] == '}') continue;
    return true;
  }
  return false;
}

// Writes the literal text $HOME, not its value: "~/a/" gives "$HOME/a". Slashes go first, so "~/"
// becomes "~" and then "$HOME". A form like "~x" stays as it is.
std::string home_relative(std::string_view text) {
  std::string s = strip_trailing_slashes(std::string(text));
  if (s.empty()) return s;
  if (s == "~") return "$HOME";
  if (s.rfind("~/", 0) == 0) return "$HOME/" + s.substr(2);
  return s;
}

// Globs are refused before a template is resolved, and an empty value is a success with an empty
// text, not an error.
Result<std::string, std::string> resolve_override(std::string_view value) {
  if (auto refusal = glob_check("paths override", value)) return Err(*refusal);
  std::string v = strip_trailing_slashes(std::string(value));
  if (v.empty()) return std::string();
  if (has_template(v)) {
    auto r = plans_path::resolve_template(v, std::nullopt);
    if (!r) return Err(r.error().text);
    return text::utf8_lossy(r->string());
  }
  if (v[0] == '~') return home_relative(v);
  return v;
}

// The variable spares the git call. A git call that fails or prints nothing gives no root, and the
// caller picks the fallback.
std::optional<fs::path> repo_root() {
  if (auto r = env::var("JIV_REPO_ROOT")) return fs::path(*r);
  bounded_cmd::Command cmd("git", {"rev-parse", "--show-toplevel"});
  auto out = bounded_cmd::output_with_timeout(cmd, kGitBoundSecs);
  if (!out || !out->success()) return std::nullopt;
  std::string t(text::trim(text::utf8_lossy(out->out)));
  if (t.empty()) return std::nullopt;
  return fs::path(t);
}

std::optional<fs::path> plans_dir_for(const fs::path& cwd) {
  std::string v = strip_trailing_slashes(cfg_str(cwd, {"plans_dir"}).value_or(".jiv/plans/"));
  if (has_template(v)) return std::nullopt;
  std::string t(text::trim(v));
  // A plain relative path is joined to the repository root, or to cwd without one: with root /r
  // the default becomes /r/.jiv/plans.
  if (!t.empty() && t[0] != '$' && t[0] != '/' && t[0] != '~' && t.find('{') == std::string::npos)
    return repo_root().value_or(cwd) / v;
  if (v.empty()) return fs::path();
  if (v[0] == '~') return paths::resolve_loose(plans_path::expanduser(v));
  return fs::path(v);
}

// A non-empty JIV_STATE_DIR wins over the configured directory and has its ~ expanded, but is not
// treated as a template.
Result<fs::path, std::string> state_dir_resolved(const fs::path& cwd) {
  if (auto s = env::var("JIV_STATE_DIR"); s && !s->empty())
    return paths::resolve_loose(plans_path::expanduser(text::utf8_lossy(*s)));
  std::string v = strip_trailing_slashes(cfg_str(cwd, {"state_dir"}).value_or("~/.jiv/"));
  auto r = plans_path::resolve_template(v, std::nullopt);
  if (!r) return Err(r.error().text);
  return *r;
}

fs::path global_events_json(const fs::path& cwd) {
  auto state_env = env::var("JIV_STATE_DIR");
  if (!state_env || state_env->empty()) {
    // The ledger has a say just when JIV_STATE_DIR is unset or empty. A ledger at /a/b/l.json puts
    // the events at /a/b/events.jsonl; a refused or relative one is no error and leads on to the
    // state directory.
    if (auto ledger = cfg_str(cwd, {"paths", "ledger_json"})) {
      auto r = resolve_override(*ledger);
      if (r && fs::path(*r).is_absolute() && fs::path(*r).has_parent_path())
        return fs::path(*r).parent_path() / "events.jsonl";
    }
  }
  // From here a path always comes out: the state directory if absolute, then JIV_HOME, then .jiv
  // under HOME or, without HOME, under the current directory.
  if (auto s = state_dir_resolved(cwd); s && s->is_absolute()) return *s / "events.jsonl";
  if (auto jh = env::var("JIV_HOME")) return fs::path(*jh) / "events.jsonl";
  auto home = env::var("HOME");
  return (home ? fs::path(*home) : fs::path(".")) / ".jiv" / "events.jsonl";
}

}  // namespace jiv::paths_cli
