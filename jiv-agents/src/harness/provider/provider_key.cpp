#include "harness/provider/provider_key.h"

#include "base/text/text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::provider_key {

namespace {

// A key file holds a few lines; anything larger is not one.
constexpr std::size_t kKeyFileCap = 64 * 1024;

// A "~" form without HOME names no file: it must not fall back to the root.
std::optional<std::filesystem::path> expand_home(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    auto home = env::var("HOME");
    if (!home) return std::nullopt;
    return std::filesystem::path(*home + path.substr(1));
  }
  return std::filesystem::path(path);
}

std::string_view strip_all(std::string_view v, char mark) {
  while (!v.empty() && v.front() == mark) v.remove_prefix(1);
  while (!v.empty() && v.back() == mark) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<std::string> key_from_text(std::string_view text, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.rfind("export ", 0) == 0) line = text::trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos || text::trim(line.substr(0, eq)) != name) continue;
    std::string_view value = text::trim(line.substr(eq + 1));
    value = strip_all(strip_all(value, '"'), '\'');
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_key(std::string_view env_name, const std::optional<std::string>& key_file) {
  // An empty name would match a file's "=value" line.
  if (env_name.empty()) return std::nullopt;
  if (auto v = env::configured(std::string(env_name).c_str()); v && !v->empty()) return v;
  if (!key_file || key_file->empty()) return std::nullopt;
  auto path = expand_home(*key_file);
  if (!path) return std::nullopt;
  auto text = safe_read::read_regular(*path, kKeyFileCap);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  return key_from_text(*text, env_name);
}

bool key_present(const std::string& env_name, const std::optional<std::string>& key_file) {
  return resolve_key(env_name, key_file).has_value();
}

}  // namespace jiv::provider_key
