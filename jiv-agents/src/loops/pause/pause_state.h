#pragma once
// The loop pause state: the legacy sentinel and the fleet breaker read together
// into one answer of whether the control plane's loops and dispatch are paused.
// The reading fails closed: a sentinel or a breaker that cannot be judged pauses.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fleet/incident/fleet_incident.h"

namespace jiv::loops_pause {

/// The sentinel as read now.
struct PauseState {
  enum class Kind { Clear, Paused, Expired, Corrupt };
  Kind kind = Kind::Clear;
  std::string who;                         ///< Paused, Expired
  std::uint64_t paused_at = 0;             ///< Paused, Expired: Unix ms
  std::optional<std::uint64_t> expires_at;  ///< Paused, Expired: Unix ms
  std::optional<std::string> reason;       ///< Paused, Expired
  std::filesystem::path path;              ///< Corrupt: the sentinel path
  std::string error;                       ///< Corrupt: what is wrong with it

  /// `paused`, `state`, then the variant's own fields.
  nlohmann::ordered_json json() const;
  /// "loops paused by {who}[: {reason}]", "loops pause sentinel corrupt at
  /// {path}", or "loops are not paused".
  std::string message() const;
};

/// Whether dispatch is paused, from the sentinel and the breaker together.
struct DispatchPause {
  enum class Kind { Clear, LoopsPaused, FleetStop, FleetStopUnavailable };
  Kind kind = Kind::Clear;
  std::string pause_kind;           ///< LoopsPaused: "paused" or "corrupt"
  std::string message;              ///< LoopsPaused
  std::string reason;               ///< FleetStop: "{target}: {reason}" or the reason
  std::vector<std::string> scopes;  ///< FleetStop: the scopes the record holds
  std::uint64_t generation = 0;     ///< FleetStop
  std::string error;                ///< FleetStopUnavailable

  /// One line saying why dispatch is paused; empty when it is not.
  std::string detail() const;
  /// True for every kind but `Clear`.
  bool paused() const { return kind != Kind::Clear; }

  static DispatchPause clear() { return {}; }
  static DispatchPause loops_paused(std::string kind, std::string message) {
    DispatchPause d;
    d.kind = Kind::LoopsPaused;
    d.pause_kind = std::move(kind);
    d.message = std::move(message);
    return d;
  }
  static DispatchPause fleet_stop(std::string reason, std::vector<std::string> scopes, std::uint64_t generation) {
    DispatchPause d;
    d.kind = Kind::FleetStop;
    d.reason = std::move(reason);
    d.scopes = std::move(scopes);
    d.generation = generation;
    return d;
  }
  static DispatchPause unavailable(std::string error) {
    DispatchPause d;
    d.kind = Kind::FleetStopUnavailable;
    d.error = std::move(error);
    return d;
  }
};

/// A `Corrupt` state with copies of both.
PauseState corrupt(const std::filesystem::path& path, const std::string& error);

/// The sentinel now (a missing one, or no home, is `Clear`); never fails.
PauseState read_state();

/// The sentinel at `path` judged at `now_ms`.
PauseState read_state_at(const std::filesystem::path& path, std::uint64_t now_ms);

/// The sentinel first, then the breaker's verdict.
DispatchPause combine(PauseState state, fleet_incident::Verdict verdict);

/// The machine's dispatch pause: a breaker that does not hold "spawns" is clear.
DispatchPause dispatch_pause();

/// True unless `dispatch_pause` is `Clear`.
bool is_paused();

}  // namespace jiv::loops_pause
