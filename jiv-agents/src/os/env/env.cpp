#include "os/env/env.h"

#include <cstdlib>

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

}  // namespace jiv::env
