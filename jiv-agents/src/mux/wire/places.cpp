#include "mux/wire/places.h"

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

fs::path working_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

fs::path resolve_uncached() {
  const fs::path cwd = working_dir();
  const auto pinned = env::nonempty("JIV_CONFIG");
  std::optional<agents_config::ConfigValue> value =
      pinned ? agents_config::config_lookup(cwd, {"state_dir"}) : agents_config::config_lookup_global({"state_dir"});
  // A value that is not text can never be an absolute path: it falls back like an unusable one.
  if (const std::string* raw = value ? value->as_string() : nullptr)
    if (auto p = expand_state_dir(*raw)) return *p;
  if (pinned) {
    fs::path file = cwd / fs::path(*pinned);
    return file.has_parent_path() ? file.parent_path() : cwd;
  }
  return paths::user_state_root().value_or(fs::path(".jiv"));
}

}  // namespace

std::optional<fs::path> expand_state_dir(std::string_view value) {
  const std::string_view v = text::trim(value);
  if (v.empty()) return std::nullopt;
  if (v.find('{') != std::string_view::npos || v.find('$') != std::string_view::npos) return std::nullopt;
  if (v.front() == '~') {
    if (v.size() > 1 && v[1] != '/') return std::nullopt;
    auto home = env::nonempty("HOME");
    if (!home) return std::nullopt;
    std::string_view rest = v.substr(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest.empty() ? fs::path(*home) : fs::path(*home) / fs::path(std::string(rest));
  }
  fs::path p{std::string(v)};
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

const fs::path& resolved_state_root() {
  static const fs::path root = resolve_uncached();
  return root;
}

Result<fs::path, std::string> socket_path(std::string_view session) {
  if (session.empty() || session.find('/') != std::string_view::npos || session.find('\0') != std::string_view::npos)
    return Err("invalid session name: " + json_text::Json(std::string(session)).dump(-1, ' ', true));
  return resolved_state_root() / "mux" / (std::string(session) + ".sock");
}

bool legacy_fallback_allowed() { return !env::nonempty("JIV_CONFIG") && !env::nonempty("JIV_AGENTS_HOME"); }

fs::path mux_sidecar_path(std::string_view name) {
  return state_layout::resolve_sidecar(resolved_state_root(), name, legacy_fallback_allowed());
}

std::size_t migrate_mux_sidecars() { return state_layout::migrate_mux_sidecars_at(resolved_state_root()); }

}  // namespace jiv::proto
