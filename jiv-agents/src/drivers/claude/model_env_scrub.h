#pragma once
// Which model-selection variables a Claude child must not inherit from the shell
// that launched jiv-agents, and their removal from the child's environment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace jiv::bounded_cmd {
struct Command;
}

namespace jiv::model_env_scrub {

/// A variable name to its value; none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// (name, value) pairs the caller sets on the child after the scrub.
using Overlay = std::vector<std::pair<std::string, std::string>>;

/// The registrable domain of the vendor's public API.
inline constexpr std::string_view kVendorApiDomain = "anthropic.com";

/// The process environment as a lookup.
EnvLookup process_env();

/// False for none, blanks, "0", "no", "off" and "false" (any case); true otherwise.
bool env_truthy(const std::optional<std::string>& value);

/// True when ANTHROPIC_BASE_URL is unset or blank, or its host is the vendor domain or below it.
bool base_url_is_anthropic(const EnvLookup& env);

/// The model keys with a value a child must not inherit, in model-key order.
std::vector<std::string> unrouted_model_keys(const EnvLookup& env);

/// The model keys whose trimmed values name no vendor model, with those values.
std::vector<std::pair<std::string, std::string>> incoherent_model_env(const EnvLookup& env);

/// True when any overlay name is one of the eight route keys.
bool overlay_is_route(const Overlay& overlay);

/// Removes the variables a child must not inherit from `cmd` and says why on stderr.
void scrub_onto(bounded_cmd::Command& cmd, const Overlay& overlay);

/// Why the scrub settings file could not be written.
struct ScrubWriteError {
  std::string text;
  std::string message() const { return text; }
};

/// The settings file whose `env` blanks the pairs' names (values unused), in
/// route-settings under the agents home, named by the BLAKE3 digest of its bytes.
Result<std::filesystem::path, ScrubWriteError> write_scrub_settings(
    const std::vector<std::pair<std::string, std::string>>& pairs);

/// The content and file name `write_scrub_settings` writes for these names.
std::pair<std::string, std::string> scrub_settings_file(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace jiv::model_env_scrub
