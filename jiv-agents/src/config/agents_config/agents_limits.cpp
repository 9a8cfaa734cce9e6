/*
 * Reads the two live caps through count_or, which turns a resolved `agents` value into a positive
 * 32-bit count or the given fallback.
 */
#include "config/agents_config/agents_limits.h"

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"

namespace jiv::agents_config {

namespace {
std::uint32_t count_or(const std::filesystem::path& cwd, const char* key, std::uint32_t fallback) {
  auto v = resolve_agents_value(cwd, key);
  if (!v) return fallback;
  auto n = text::parse_decimal<std::uint32_t>(*v);
  // A configured 0 gives the fallback, so no cap is ever zero.
  return n && *n > 0 ? *n : fallback;
}
}  // namespace

std::uint32_t max_live(const std::filesystem::path& cwd) { return count_or(cwd, "max_live", 3); }

std::uint32_t territory_max_live(const std::filesystem::path& cwd) {
  return count_or(cwd, "max_live_per_territory", 4);
}

}  // namespace jiv::agents_config
