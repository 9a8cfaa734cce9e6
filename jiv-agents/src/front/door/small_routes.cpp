#include "front/door/small_routes.h"

#include <filesystem>
#include <sstream>

#include "base/text/text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::front::door {

namespace registry_label {

bool valid_agent_label(const std::string& label) {
  if (label.empty() || label.size() > 64 || label[0] == '\'') return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '\'';
    if (!ok) return false;
  }
  return true;
}

}  // namespace registry_label

namespace provider_key {

std::optional<std::string> resolve_key(const std::string& variable, const std::optional<std::string>& key_file) {
  if (auto v = env::configured(variable.c_str()); v && !v->empty()) return v;
  if (!key_file) return std::nullopt;
  std::filesystem::path path = *key_file;
  if (*key_file == "~" || key_file->rfind("~/", 0) == 0) {
    auto home = env::nonempty("HOME");
    if (!home) return std::nullopt;
    path = std::filesystem::path(*home) / key_file->substr(key_file->size() > 1 ? 2 : 1);
  }
  auto text = safe_read::read_regular(path, safe_read::kConfigCap);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string raw; std::getline(in, raw);) {
    std::string_view line = text::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = text::trim(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || text::trim(line.substr(0, eq)) != variable) continue;
    std::string_view value = text::trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

bool key_present(const std::string& variable, const std::optional<std::string>& key_file) {
  return resolve_key(variable, key_file).has_value();
}

}  // namespace provider_key

}  // namespace jiv::front::door
