#pragma once
// What one switchboard request keeps from step to step, and the steps its
// lanes share.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "daemon/context/context.h"
#include "daemon/switchboard/switchboard.h"
#include "registry/row/registry_entry.h"

namespace jiv::daemon::internal {

/// The checked parameters of one turn.
struct TurnRequest {
  std::string to;
  std::string from = "unknown";
  std::string body;
  bool mirror = true;
  Json recipient_identity;
  Json from_identity;  ///< an object whenever mirroring is on
  uint64_t timeout_ms = kSwitchboardDefaultTimeoutMs;
};

/// Now plus `span`; none when that lies beyond the clock's range (no deadline).
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::milliseconds span);

/// The row's worker socket; none when its short id cannot name a directory.
std::optional<std::filesystem::path> worker_socket(const Ctx& ctx, const state::RegistryEntry& row);

/// Mirrors the recipient's reply into the sender's live stream session; true
/// when it was written. Failures are journaled as the mirror's demotion.
bool mirror_reply(const Ctx& ctx, const TurnRequest& t, const std::string& reply);

}  // namespace jiv::daemon::internal
