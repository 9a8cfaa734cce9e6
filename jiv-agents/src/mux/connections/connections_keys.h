#pragma once
// The connections overlay's keys: the dispatch of one byte, the Accounts tab
// with its add-account form and confirmations, the Order tab's combo editing
// with the new-combo form, the text the overlay draws, and what a finished
// account verb says.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/connections/connections_view.h"

namespace jiv::connections_view {

/// What one key asks of the client.
struct KeyOutcome {
  enum class Kind : uint8_t { Consumed, Refused, Close, Refresh, Run, RunEnv, RunLoginPane, SetSpawnAccount };
  Kind kind = Kind::Consumed;
  std::vector<std::string> argv;                            ///< Run, RunEnv, RunLoginPane: after the program
  std::vector<std::pair<std::string, std::string>> env;     ///< RunEnv
  std::optional<std::string> input;                         ///< Run: the verb's standard input (a typed key)
  std::optional<std::string> account;                       ///< SetSpawnAccount
  bool operator==(const KeyOutcome&) const = default;
};

/// What the keys read outside the overlay.
struct KeyEnv {
  std::optional<std::string> home;  ///< HOME, for "~" in a config directory
  std::string zai_base_url;         ///< the Anthropic-compatible base URL of the GLM vendor
};

/// Handles one byte (the arrows arrive folded to h, j, k, l).
KeyOutcome on_key(ConnectionsView& v, unsigned char byte, const KeyEnv& env);

/// The label of an account kind in the add-account form.
std::string_view kind_label(AccountKind k);

/// The last non-blank line of a verb's standard error, or "(no error output)".
std::string stderr_tail(std::string_view err);
/// The verb as a notice shows it: the arguments joined by spaces, an API key never shown.
std::string verb_text(const std::vector<std::string>& argv);

/// The overlay as text lines, padded to one width; no colours.
std::vector<std::string> render(const ConnectionsView& v);

}  // namespace jiv::connections_view
