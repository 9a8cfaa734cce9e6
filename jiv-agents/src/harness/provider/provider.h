#pragma once
// The harnesses the system drives, as one fixed list, and the small text forms
// shared by everything that names a harness or reads a verb token.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::provider {

/// The ten harness names, in the system's order.
inline constexpr std::array<std::string_view, 10> KNOWN_PROVIDERS = {
    "claude", "codex", "gemini", "agy", "opencode", "pi", "cursor-agent", "grok", "zcode", "jivane"};

/// True when `name` is exactly one of the ten harness names.
bool is_known_provider(std::string_view name);

/// The ten names joined with ", ", for refusals of an unknown provider.
std::string known_providers_csv();

/// A parsed verb token: the verb name (a slice of the token) and whether "jiv:" stood before it.
struct VerbToken {
  std::string_view verb;
  bool namespaced = false;
};

/// "/" or "$", an optional "jiv:", then [a-z0-9][a-z0-9_-]*; nothing for any other text.
std::optional<VerbToken> parse_verb_token(std::string_view token);

/// The arguments that end an OpenCode `run` command line for a prompt.
std::vector<std::string> opencode_run_tail(std::string_view prompt);

/// True for "ses_" followed by at least one ASCII letter or digit, and nothing else.
bool is_opencode_session_id(std::string_view id);

}  // namespace jiv::provider
