/*
 * Looks up one integer in the `backlog` table of a `config.toml`, and gives nothing at the first
 * step that fails, so a caller cannot tell a broken file from an absent setting.
 */
#include "backlog/ready/config_int.h"

#include <string>

#include "config/agents_config/agents_config.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog_ready {

std::optional<std::int64_t> backlog_config_int(const std::filesystem::path& dir, std::string_view key) {
  auto text = safe_read::read_regular(dir / "config.toml", safe_read::kConfigCap);
  if (!text) return std::nullopt;
  auto doc = agents_config::parse_document(*text);
  if (!doc) return std::nullopt;
  const agents_config::ConfigValue* table = doc->get("backlog");
  if (!table) return std::nullopt;
  const agents_config::ConfigValue* member = table->get(std::string(key));
  // No conversion takes place: a float 7.0 or a text "7" gives nothing.
  return member ? member->as_integer() : std::nullopt;
}

}  // namespace jiv::backlog_ready
