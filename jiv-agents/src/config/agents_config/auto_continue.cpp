#include "config/agents_config/auto_continue.h"

#include "config/agents_config/agents_config.h"

namespace jiv::agents_config {

std::int64_t auto_continue_select_timeout_s(const std::filesystem::path& dir) {
  constexpr std::int64_t kDefault = 120;
  // The first file that sets the key decides, even with a value that does not fit.
  auto v = config_lookup(dir, {"auto_continue", "select_timeout_s"});
  if (!v) return kDefault;
  auto n = v->as_integer();
  return n && *n > 0 ? *n : kDefault;
}

}  // namespace jiv::agents_config
