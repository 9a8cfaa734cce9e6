#pragma once
// The harnesses the system drives, as one fixed list, and the small text forms
// shared by everything that names a harness or reads a verb token.

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness/capabilities/known_harnesses.h"

namespace jiv::provider {

/// The ten harness names, in the system's order (the list the contract is checked against).
inline constexpr const auto& KNOWN_PROVIDERS = harness_capabilities::KNOWN_HARNESSES;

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

/// The prompt with its leading verb token in the form the harness's command surface expects;
/// an exact copy of the prompt whenever it does not rewrite.
std::string render_verb_seed(std::string_view prompt, std::string_view harness);

/// The installed plugin tree's root: a plugin-root variable, else the state root's marker.
std::optional<std::filesystem::path> plugin_root();

/// The skill and command verbs a plugin tree ships; empty for a missing tree.
std::set<std::string> read_verbs_from(const std::filesystem::path& root);

/// The verbs of the installed plugin tree, kept for the process once a non-empty set was read.
std::set<std::string> jivane_verbs();

}  // namespace jiv::provider
