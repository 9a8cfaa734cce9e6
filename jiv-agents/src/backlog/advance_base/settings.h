#pragma once
// The advance settings: a project's settings files (`.jiv/config.toml`,
// `.jiv/settings.yaml`), its main checkout's and the global ones, merged into
// one mapping, with the flag coercion every switch read from them shares.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace jiv::backlog::advance_settings {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

/// The settings files of `project` (or of the repository around the current
/// directory), the first winning over the later ones.
std::vector<fs::path> settings_candidates(const std::optional<fs::path>& project);
/// One file's mapping: TOML for an extension of exactly "toml", else YAML;
/// nothing for a file that cannot be read, is over its bound, or is no mapping.
std::optional<Json> parse_file(const fs::path& path);
/// Merges `overlay` into `base` key by key at every depth of mappings.
void deep_merge(Json& base, const Json& overlay);
/// The value with its top-level `config` mapping merged over the rest.
Json unwrap_config_dict(Json value);
/// The merged settings of the candidates; a file that fails to parse warns once.
Json load_merged(const std::optional<fs::path>& project);
/// The merged global files and the paths of those that failed to parse.
std::pair<Json, std::vector<std::string>> load_global_merged();
/// A settings value read as a flag, `fallback` when absent or unreadable.
bool coerce_bool(const Json* value, bool fallback);
/// The autonomy master switch (`autonomy.enabled`, on by default).
bool autonomy_master_enabled(const std::optional<fs::path>& project);
/// The auto-continue setting (`auto_continue.enabled`, off by default).
bool auto_continue_enabled_setting(const std::optional<fs::path>& project);

}  // namespace jiv::backlog::advance_settings
