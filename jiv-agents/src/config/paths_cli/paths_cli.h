#pragma once
// Configured path values: a path setting read from the live configuration (a
// YAML file named by JIV_CONFIG, else the config.toml files), overrides checked
// for glob characters, templates recognised and resolved, home-relative forms,
// and the plans directory, the state directory and the global events journal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "config/agents_config/agents_config.h"

namespace jiv::paths_cli {

/// The value at `key` in the live configuration, or nothing.
std::optional<agents_config::ConfigValue> live_lookup(const std::filesystem::path& cwd,
                                                      const agents_config::KeyPath& key);
/// The value at `key` when it is a text.
std::optional<std::string> cfg_str(const std::filesystem::path& cwd, const agents_config::KeyPath& key);
/// The refusal of a value holding "*", "?" or "[", naming it `name`; nothing when acceptable.
std::optional<std::string> glob_check(std::string_view name, std::string_view value);
/// True when the text holds a placeholder in braces.
bool has_template(std::string_view text);
/// "~" as "$HOME", "~/x" as "$HOME/x" (trailing "/" removed); other texts unchanged.
std::string home_relative(std::string_view text);
/// An operator's override, checked and resolved.
Result<std::string, std::string> resolve_override(std::string_view value);
/// JIV_REPO_ROOT when present, else `git rev-parse --show-toplevel` of the current directory.
std::optional<std::filesystem::path> repo_root();
/// The plans directory for `cwd`; nothing when the configured value is a template.
std::optional<std::filesystem::path> plans_dir_for(const std::filesystem::path& cwd);
/// The state directory for `cwd`, or the template's error.
Result<std::filesystem::path, std::string> state_dir_resolved(const std::filesystem::path& cwd);
/// The global events journal: `events.jsonl` in the chosen directory.
std::filesystem::path global_events_json(const std::filesystem::path& cwd);

}  // namespace jiv::paths_cli
