#pragma once
// A provider's API key: from its environment variable, else from a key file of
// NAME=value lines. The key is a secret: callers pass it on to a child's
// environment and never print it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::provider_key {

/// The value of `env_name` when set and not empty, else the value the key file
/// gives that name ("~" and "~/" at its start stand for HOME), else nothing.
std::optional<std::string> resolve_key(std::string_view env_name, const std::optional<std::string>& key_file);

/// True when `resolve_key` finds a key; the key itself is not kept.
bool key_present(const std::string& env_name, const std::optional<std::string>& key_file);

/// The value a key file's text gives `name`: blank lines and "#" lines skipped, an
/// optional "export " before the name, the first matching line's value trimmed and
/// stripped of every double quote at either end, then of every single quote; an
/// empty value is nothing, even when a later line names the same key.
std::optional<std::string> key_from_text(std::string_view text, std::string_view name);

}  // namespace jiv::provider_key
