#pragma once
// The configuration one gathering call reads: the merged document of every
// candidate file, read once and holding only the parts the gathering reads, so
// that a request's inputs come from one reading.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "config/agents_config/agents_config.h"

namespace jiv::route_gather::internal {

struct GatherConfig {
  std::filesystem::path cwd;
  std::optional<agents_config::ConfigValue> doc;  ///< nothing when no file could be read

  static GatherConfig read(const std::filesystem::path& cwd);
  /// The value at `path` of the merged document, or nothing.
  const agents_config::ConfigValue* at(const agents_config::KeyPath& path) const;
};

std::pair<json_text::Json, json_text::Json> slot_entry(const GatherConfig& config,
                                                       const std::optional<std::string>& name);
json_text::Json policy(const GatherConfig& config);
std::vector<std::string> profile_names(const GatherConfig& config);
json_text::Json inventory(const GatherConfig& config);
json_text::Json build_inventory_answer(const GatherConfig& config, const std::vector<std::string>& names,
                                       const json_text::Json& rows, bool declared);

}  // namespace jiv::route_gather::internal
