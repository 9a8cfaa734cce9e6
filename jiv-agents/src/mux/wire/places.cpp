/*
 * Works out which directory the mux keeps its state in, and keeps at most one warning for the user
 * when the configuration cannot be followed. A resolution looks up `state_dir`, expands it to a
 * path, and otherwise falls back to the pinned file's directory or the user's state root. The
 * first caller that needs the root triggers one resolution, whose result is kept in a
 * function-local static and whose warning goes into a mutex-guarded slot. Sidecar lookup and
 * migration then build on that kept root, so later changes to the environment do not move it.
 */
#include "mux/wire/places.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "home/state_layout/mux_sidecars.h"
#include "os/env/env.h"

namespace jiv::proto {
namespace fs = std::filesystem;
namespace {

// The error-code overload keeps a deleted or unreadable working directory from throwing; "." then
// stands in for it.
fs::path working_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

// A scalar value as text (a number or boolean is never an absolute path, so it
// lands on the unexpandable warning); a table or array counts as no value.
std::optional<std::string> scalar_text(const agents_config::ConfigValue& v) {
  if (const std::string* s = v.as_string()) return *s;
  if (auto i = v.as_integer()) return std::to_string(*i);
  if (auto f = v.as_float()) return json_text::Json(*f).dump();
  if (auto b = v.as_bool()) return std::string(*b ? "true" : "false");
  return std::nullopt;
}

std::string json_quoted(std::string_view s) { return json_text::Json(std::string(s)).dump(-1, ' ', true); }

// Maps only the bytes A to Z, so the result does not depend on the locale and UTF-8 bytes pass
// through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// The value of a yaml line's `state_dir`: after the colon, cut at " #", trimmed, unquoted.
std::string yaml_value(std::string_view rest) {
  // The space before the hash is required, so "/srv/a#b" stays whole while "'/srv/other'  # moved"
  // loses its comment. Trimming comes next because the quotes can only be stripped once they sit
  // at the very ends.
  if (auto hash = rest.find(" #"); hash != std::string_view::npos) rest = rest.substr(0, hash);
  rest = text::trim(rest);
  while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '"' || rest.back() == '\'')) rest.remove_suffix(1);
  return std::string(rest);
}

// The state_dir the outside front end's yaml settings name, if any.
std::optional<std::string> yaml_state_dir(const std::string& body) {
  std::istringstream in(body);
  std::string line;
  bool in_config = false;
  while (std::getline(in, line)) {
    // getline removes only the newline, so a CRLF file would leave a carriage return at the end of
    // each line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = ascii_lower(text::trim(std::string_view(line).substr(0, colon)));
    const std::string_view after = std::string_view(line).substr(colon + 1);
    if (!indented && key == "state_dir") return yaml_value(after);
    if (indented && in_config && key == "state_dir") return yaml_value(after);
    if (!indented && key == "config") {
      const std::string_view v = text::trim(after);
      if (v.empty()) {
        in_config = true;
      } else if (v.front() == '{') {
        // For "{a: 1, state_dir: /srv/other}" the text is cut at the brace and split at the comma
        // into "a: 1" and " state_dir: /srv/other"; the second key matches once trimmed.
        std::string_view inner = v.substr(1);
        if (auto close = inner.find('}'); close != std::string_view::npos) inner = inner.substr(0, close);
        while (!inner.empty()) {
          const auto comma = inner.find(',');
          const std::string_view entry = inner.substr(0, comma);
          // Advancing before the entry is examined lets the `continue` below skip an entry without
          // a colon and still end the loop.
          inner = comma == std::string_view::npos ? std::string_view() : inner.substr(comma + 1);
          const auto c2 = entry.find(':');
          if (c2 == std::string_view::npos) continue;
          if (ascii_lower(text::trim(entry.substr(0, c2))) == "state_dir") return yaml_value(entry.substr(c2 + 1));
        }
      }
    }
  }
  return std::nullopt;
}

// A state root the yaml settings name that the mux cannot follow.
std::optional<ConfigWarning> legacy_yaml_warning() {
  // A pinned configuration replaces the global one, so the global yaml has no bearing then.
  if (env::nonempty("JIV_CONFIG")) return std::nullopt;
  fs::path file;
  if (auto g = env::nonempty("JIV_GLOBAL_SETTINGS_PATH")) {
    file = *g;
  } else if (auto home = env::nonempty("HOME")) {
    file = fs::path(*home) / ".jiv" / "settings.yaml";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream body;
  body << in.rdbuf();
  auto value = yaml_state_dir(body.str());
  if (!value || value->empty()) return std::nullopt;
  const auto home = env::nonempty("HOME");
  const fs::path legacy = legacy_state_root();
  // Expansion refuses every value containing "$", so a leading HOME variable is tried by hand
  // below, only to tell whether the yaml names the default root. With HOME=/home/op,
  // "${HOME}/.jiv" leaves "/.jiv", then ".jiv", and joins to /home/op/.jiv, which gives no
  // warning.
  std::optional<fs::path> resolved = expand_state_dir(*value);
  if (!resolved && home) {
    for (std::string_view prefix : {"${HOME}", "$HOME"}) {
      if (value->rfind(prefix, 0) != 0) continue;
      std::string_view rest = std::string_view(*value).substr(prefix.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      resolved = rest.empty() ? fs::path(*home) : fs::path(*home) / std::string(rest);
      break;
    }
  }
  // Both sides are normalised as text, without touching the disk. A value that could not be
  // resolved at all still warns.
  if (resolved && resolved->lexically_normal() == legacy.lexically_normal()) return std::nullopt;
  return ConfigWarning{"jiv: the global " + file.string() +
                           " mentions a state_dir this mux cannot read (TOML-only); every Python surface follows it "
                           "while the mux stays on the default root.",
                       "move state_dir into the global config.toml, or unset it in the yaml"};
}

ConfigWarning unexpandable_warning(std::string_view raw) {
  return ConfigWarning{"jiv: config state_dir " + json_quoted(raw) +
                           " is not a value the mux can follow (it must be an absolute or ~ path, free of "
                           "template variables, $VAR references, and ~user forms); the mux dir falls back "
                           "instead of following it.",
                       "set state_dir to an absolute or ~ path"};
}

// The one pending warning of the process; several readers of the configuration
// may meet one, and the first to record it is the one shown.
struct WarningSlot {
  std::mutex mu;
  std::optional<ConfigWarning> warning;
};
// The local static is built on first use, and the language makes that initialisation thread-safe.
WarningSlot& slot() {
  static WarningSlot s;
  return s;
}

}  // namespace

fs::path legacy_state_root() {
  const auto home = env::nonempty("HOME");
  return home ? fs::path(*home) / ".jiv" : fs::path(".jiv");
}

void record_config_warning(ConfigWarning warning) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.warning) s.warning = std::move(warning);
}

void warn_once_legacy_yaml_state_dir() {
  // The flag is spent even when no warning is found, so a yaml file that changes later is not
  // looked at again through this function.
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto w = legacy_yaml_warning()) record_config_warning(std::move(*w));
  });
}

void warn_once_unexpandable_state_dir(std::string_view configured) {
  static std::once_flag once;
  std::call_once(once, [&] { record_config_warning(unexpandable_warning(configured)); });
}

// Reads the environment and configuration afresh on each call and records nothing itself; the
// warning travels in the result. A usable `state_dir` wins outright, and every other outcome
// carries on to a fallback root.
StateRootResolution resolve_state_root_now() {
  const fs::path cwd = working_dir();
  const auto pinned = env::nonempty("JIV_CONFIG");
  std::optional<agents_config::ConfigValue> value =
      pinned ? agents_config::config_lookup(cwd, {"state_dir"}) : agents_config::config_lookup_global({"state_dir"});
  StateRootResolution out;
  bool configured = false;
  // A missing value and a table or array both take the else branch, while a number or boolean
  // becomes text that expansion then refuses.
  if (auto raw_text = value ? scalar_text(*value) : std::nullopt) {
    const std::string& raw = *raw_text;
    configured = true;
    if (auto p = expand_state_dir(raw)) {
      out.root = *p;
      return out;
    }
    out.warning = unexpandable_warning(raw);
  } else {
    out.warning = legacy_yaml_warning();
  }
  if (pinned) {
    // Joining keeps an absolute pinned path as it is and anchors a relative one: in /w,
    // "conf/a.toml" gives /w/conf/a.toml and so the root /w/conf.
    const fs::path file = cwd / fs::path(*pinned);
    // An unexpandable value has already left its own, more exact warning, which must not be
    // replaced by this one.
    if (!configured && !out.warning) {
      const std::string ext = ascii_lower(file.extension().string());
      const char* why = (ext == ".yml" || ext == ".yaml") ? "which the mux reads as TOML and cannot parse"
                                                          : "which carries no usable top-level state_dir";
      out.warning = ConfigWarning{"jiv: $JIV_CONFIG points at " + file.string() + ", " + why +
                                      "; the mux dir lands beside that file instead of your state root.",
                                  "point $JIV_CONFIG at a config.toml with a usable state_dir"};
    }
    out.root = file.has_parent_path() ? file.parent_path() : cwd;
    return out;
  }
  out.root = paths::user_state_root().value_or(fs::path(".jiv"));
  return out;
}

std::optional<fs::path> expand_state_dir(std::string_view value) {
  const std::string_view v = text::trim(value);
  if (v.empty()) return std::nullopt;
  // Refused anywhere in the text, not just at the front, so "/a/{project}" is not taken for a
  // literal directory.
  if (v.find('{') != std::string_view::npos || v.find('$') != std::string_view::npos) return std::nullopt;
  if (v.front() == '~') {
    if (v.size() > 1 && v[1] != '/') return std::nullopt;
    auto home = env::nonempty("HOME");
    if (!home) return std::nullopt;
    // Joining a path that starts with a slash would discard HOME, hence the stripping: "~//x/y"
    // leaves "x/y" and becomes /home/op/x/y.
    std::string_view rest = v.substr(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest.empty() ? fs::path(*home) : fs::path(*home) / fs::path(std::string(rest));
  }
  fs::path p{std::string(v)};
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

namespace {
// The initialiser runs once, so the root is fixed and its warning is offered to the slot a single
// time.
const StateRootResolution& resolution() {
  static const StateRootResolution r = [] {
    StateRootResolution out = resolve_state_root_now();
    if (out.warning) record_config_warning(*out.warning);
    return out;
  }();
  return r;
}
}  // namespace

const fs::path& resolved_state_root() { return resolution().root; }

std::optional<ConfigWarning> pending_config_warning() {
  (void)resolution();
  // Resolution has to finish before this lock is taken: it may record a warning through the same
  // non-recursive mutex, and would deadlock if the lock were already held.
  auto& s = slot();
  std::lock_guard lock(s.mu);
  return s.warning;
}

bool legacy_fallback_allowed() { return !env::nonempty("JIV_CONFIG") && !env::nonempty("JIV_AGENTS_HOME"); }

// The root is the kept one, but the two variables behind the fallback flag are read again on each
// call.
fs::path mux_sidecar_path(std::string_view name) {
  return state_layout::resolve_sidecar(resolved_state_root(), name, legacy_fallback_allowed());
}

std::size_t migrate_mux_sidecars() { return state_layout::migrate_mux_sidecars_at(resolved_state_root()); }

}  // namespace jiv::proto
