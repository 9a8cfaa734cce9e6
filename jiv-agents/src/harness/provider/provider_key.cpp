#include "harness/provider/provider_key.h"

#include "base/text/text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::provider_key {

namespace {

// A key file holds a few lines; anything larger is not one.
constexpr std::size_t kKeyFileCap = 64 * 1024;

std::filesystem::path expand_home(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    std::string home = env::var("HOME").value_or("");
    return std::filesystem::path(home + path.substr(1));
  }
  return path;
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
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_key(std::string_view env_name, const std::optional<std::string>& key_file) {
  if (auto v = env::configured(std::string(env_name).c_str()); v && !v->empty()) return v;
  if (!key_file || key_file->empty()) return std::nullopt;
  auto text = safe_read::read_regular(expand_home(*key_file), kKeyFileCap);
  if (!text) return std::nullopt;
  return key_from_text(*text, env_name);
}

bool key_present(const std::string& env_name, const std::optional<std::string>& key_file) {
  return resolve_key(env_name, key_file).has_value();
}

}  // namespace jiv::provider_key
