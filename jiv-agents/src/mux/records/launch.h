#pragma once
// What the server tells a composer about one launch: the state a launch is in
// (starting, then launched, refused or unknown) and the update that carries it
// back under the request's id. The state is one JSON object tagged by `kind`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::proto {

/// The state of one launch as an update reports it.
struct LaunchState {
  enum class Kind { starting, refused, launched, unknown };
  Kind kind = Kind::starting;
  std::string reason;                  ///< refused, unknown
  std::string name;                    ///< launched
  std::optional<uint64_t> pane;        ///< launched
  std::optional<bool> seed_delivered;  ///< launched

  static LaunchState starting() { return {}; }
  static LaunchState refused(std::string reason) { return {Kind::refused, std::move(reason), {}, {}, {}}; }
  static LaunchState unknown(std::string reason) { return {Kind::unknown, std::move(reason), {}, {}, {}}; }
  static LaunchState launched(std::string name, std::optional<uint64_t> pane = {}, std::optional<bool> seed = {}) {
    return {Kind::launched, {}, std::move(name), pane, seed};
  }
  /// True for the three final states.
  bool settled() const { return kind != Kind::starting; }
  bool operator==(const LaunchState&) const = default;
};

/// One step of one launch, for the connection that asked for it.
struct AgentLaunchUpdate {
  uint64_t request_id = 0;
  LaunchState state;
  bool operator==(const AgentLaunchUpdate&) const = default;
};

namespace records {

/// The state's compact JSON: `kind` first, then the variant's fields in order, an
/// absent pane or seed flag written as null.
std::string launch_state_text(const LaunchState& state);

/// A state from a parsed object (`kind` anywhere in it, keys the variant does not
/// know ignored) or a positional array (`kind` first, every field required).
Result<LaunchState, std::string> read_launch_state(const nlohmann::ordered_json& value);
/// The same from JSON text, which refuses a key given twice.
Result<LaunchState, std::string> read_launch_state_text(std::string_view text);

/// `{"request_id":N,"state":{...}}`.
std::string launch_update_text(const AgentLaunchUpdate& update);
/// An update from JSON text: both keys required, unknown keys ignored.
Result<AgentLaunchUpdate, std::string> read_launch_update_text(std::string_view text);

}  // namespace records

}  // namespace jiv::proto
