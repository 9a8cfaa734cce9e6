/*
 * Walks the candidate files in order until one holds a boolean switch; a file that fails to read
 * or parse does not end the walk.
 */
#include "config/agents_config/telemetry_settings.h"

#include "config/agents_config/agents_config.h"
#include "os/safe_read/safe_read.h"

namespace jiv::agents_config {

bool telemetry_claude_otel(const std::filesystem::path& dir) {
  for (const auto& file : config_candidates(dir)) {
    auto text = safe_read::read_regular(file, safe_read::kConfigCap);
    if (!text) continue;
    auto doc = parse_document(*text);
    if (!doc) continue;
    const ConfigValue* table = doc->get("telemetry");
    const ConfigValue* value = table ? table->get("claude_otel") : nullptr;
    // This tests for the presence of a boolean, not its value, so a false decides too.
    if (value && value->as_bool()) return *value->as_bool();
  }
  return true;
}

}  // namespace jiv::agents_config
