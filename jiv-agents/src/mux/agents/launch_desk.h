#pragma once
// The server's bookkeeping of composer launches, keyed by the client's
// connection and the request's id: which are in flight, where a headless
// agent's portal should go once it is known, and the final states of the 64
// launches settled last, so a repeated request is answered and never launched
// twice. Touched on the Core only.

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "mux/records/launch.h"
#include "mux/records/records.h"

namespace jiv::mux_agents::agent_launch {

/// Where a headless agent's portal goes: the request's placement, split and portal.
struct ComposerPlacement {
  std::optional<std::string> tab, split;
  std::optional<uint8_t> portal;
  bool operator==(const ComposerPlacement&) const = default;
};

/// One launch: the client connection and the client's request id.
struct LaunchKey {
  uint64_t client = 0, request = 0;
  auto operator<=>(const LaunchKey&) const = default;
};

class LaunchDesk {
 public:
  /// Settled launches remembered at most.
  static constexpr std::size_t kRemembered = 64;

  /// The remembered final state, else "starting" while in flight, else none.
  std::optional<proto::LaunchState> in_flight_or_done(uint64_t client, uint64_t request) const;
  /// Marks the launch in flight, storing `placement` (replacing any before) when given.
  void mark_started(uint64_t client, uint64_t request, std::optional<ComposerPlacement> placement);
  /// Removes and returns the placement stored for the launch.
  std::optional<ComposerPlacement> take_placement(uint64_t client, uint64_t request);
  /// Ends the launch with `update`, forgetting the oldest settled one past kRemembered.
  void settle(uint64_t client, uint64_t request, proto::AgentLaunchUpdate update);

  std::size_t remembered() const { return outcomes_.size(); }
  bool in_flight(uint64_t client, uint64_t request) const { return in_flight_.count({client, request}) > 0; }

 private:
  std::set<LaunchKey> in_flight_;
  std::map<LaunchKey, ComposerPlacement> placements_;
  std::map<LaunchKey, proto::AgentLaunchUpdate> outcomes_;
  std::deque<LaunchKey> order_;
};

/// The names launches have settled as launched, shared by the launch tasks: a
/// launch whose spawn timed out must not take another launch's agent for its own.
class LaunchedNames {
 public:
  static constexpr std::size_t kRemembered = 256;
  void add(const std::string& name);
  /// The one candidate no launch has claimed yet, claimed now; none when no
  /// candidate or several are left.
  std::optional<std::string> claim_single(const std::vector<std::string>& candidates);

 private:
  std::mutex mu_;
  std::set<std::string> names_;
  std::deque<std::string> order_;
  void add_locked(const std::string& name);
};

/// A request's refusal before anything runs, or nothing for a valid request.
std::optional<std::string> validate_launch_request(const proto::AgentLaunchRequest& request);

/// The portal placement a request asks for: none when its substrate is "pane",
/// since the spawn places that pane itself.
std::optional<ComposerPlacement> placement_of(const proto::AgentLaunchRequest& request);

}  // namespace jiv::mux_agents::agent_launch
