/*
 * Both switches are looked up through agents_config on each call and nothing is kept here, so a
 * caller has only to pass the turn's working directory.
 */
#include "drivers/gemini/gemini_settings.h"

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "config/agents_config/agents_settings.h"

namespace jiv::gemini_settings {

bool headless_yolo_enabled(const std::filesystem::path& cwd) {
  auto v = agents_config::config_lookup(cwd, {"agents", "gemini", "headless_yolo"});
  return v && v->as_bool().value_or(false);
}

bool sandbox_on_unavailable(const std::filesystem::path& cwd) { return agents_config::sandbox_on_unavailable(cwd); }

}  // namespace jiv::gemini_settings
