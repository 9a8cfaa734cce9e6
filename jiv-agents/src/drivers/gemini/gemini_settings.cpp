#include "drivers/gemini/gemini_settings.h"

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"

namespace jiv::gemini_settings {

bool headless_yolo_enabled(const std::filesystem::path& cwd) {
  auto v = agents_config::config_lookup(cwd, {"agents", "gemini", "headless_yolo"});
  return v && v->as_bool().value_or(false);
}

bool sandbox_on_unavailable(const std::filesystem::path& cwd) {
  auto v = agents_config::config_lookup(cwd, {"sandbox", "on_unavailable"});
  return v && v->as_string() && text::trim(*v->as_string()) == "warn";
}

}  // namespace jiv::gemini_settings
