#pragma once
// Where the configured projects live: the `work` table turned into project
// name to normalised checkout directory, and the yes-or-no reading of a
// configuration value.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace jiv::agents_config {
class ConfigValue;
}

namespace jiv::territory {

/// A leading "~" or "~/" expanded from HOME (when set), then "." and ".."
/// folded lexically; "." for an empty relative result. Touches no file.
std::string normalize_path(std::string_view path);

/// Project name to its normalised path from `work.workspaces` (workspaces in
/// name order), then `work.projects`; the first path met for a name wins.
/// Missing or malformed configuration gives fewer entries.
std::map<std::string, std::string> workspace_paths(const std::filesystem::path& dir);

/// A boolean as itself, an integer other than 0, or a trimmed "1", "on", "yes"
/// or "true"; false for everything else.
bool coerce_affirmative(const agents_config::ConfigValue& value);

}  // namespace jiv::territory
