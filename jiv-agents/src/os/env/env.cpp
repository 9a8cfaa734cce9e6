#include "os/env/env.h"

#include <cstdlib>
#include <string_view>

namespace jiv::env {

std::optional<std::string> var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> nonempty(const char* name) {
  auto v = var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool is_set(const char* name) { return std::getenv(name) != nullptr; }

std::vector<std::string> colon_list(const char* name) {
  std::vector<std::string> out;
  auto v = var(name);
  if (!v) return out;
  std::string_view rest = *v;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    if (!part.empty()) out.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace jiv::env
