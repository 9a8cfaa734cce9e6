#pragma once
// The indirect evidence that an agent row's session still runs, for rows whose
// own handle settles nothing: its Claude session socket, a fresh inside-leg
// report, its truth probe's state word, a Codex rollout written lately. The
// answer is alive or unmeasured, never dead: no evidence is not proof of death.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::client_verbs {

/// What the evidence is read from, gathered once per pass.
struct LivenessProber {
  /// Rollout file names with their modification times in seconds; none when unread.
  std::optional<std::vector<std::pair<std::string, int64_t>>> rollouts;
  /// The row's Claude session socket accepts a connection; empty when there is no socket index.
  std::function<bool(const state::RegistryEntry& row)> session_socket_answers;
  /// Truth probe state words by session id.
  std::map<std::string, std::string> state_words;
  /// Now, in Unix seconds.
  uint64_t now_secs = 0;
};

/// A rollout younger than this counts as a running Codex session.
inline constexpr int64_t kRolloutFreshSecs = 1800;

/// True (alive) when any evidence says the row's session runs; false (unmeasured) otherwise.
bool row_liveness_full(const state::RegistryEntry& row, const LivenessProber& prober);

}  // namespace jiv::client_verbs
