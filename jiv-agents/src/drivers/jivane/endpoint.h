#pragma once
// The model API the native harness program talks to: an explicit endpoint from
// the environment, else the routed provider's configured table; an endpoint that
// cannot work (no key, or a subscription token against the public API) is refused.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::jivane_transcript {

/// The endpoint a launch spec carries. `key` is a secret: it goes only to the harness program's stdin.
struct EndpointSpec {
  std::string base_url;
  std::string key;
  bool bearer = false;
  std::string wire;  ///< "anthropic" or "openai"
  std::optional<std::string> provider_id;
  std::string route;  ///< "env" or "config"
};

}  // namespace jiv::jivane_transcript

namespace jiv::jivane_harness::endpoint {

/// A variable's value, none when unset or not valid Unicode.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

/// The public Anthropic API's host; a bearer token or no key there cannot work.
inline constexpr std::string_view kPublicAnthropicHost = "api.anthropic.com";
/// The built-in Anthropic-compatible base URL of the provider "zai".
inline constexpr std::string_view kZaiBaseUrl = "https://api.z.ai/api/anthropic";

/// The host part of a URL as the resolver judges it (port and user part kept).
std::string host(std::string_view url);

/// The endpoint for a turn in `cwd`, or the refusal text.
Result<jivane_transcript::EndpointSpec, std::string> resolve_endpoint(const std::filesystem::path& cwd,
                                                                      const EnvLookup& env);

/// A lookup over this process's environment.
EnvLookup process_env();

}  // namespace jiv::jivane_harness::endpoint
