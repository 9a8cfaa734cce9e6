#pragma once
// Whether a harness's own session store still holds an agent's session: a file,
// a directory entry, a chat file, OpenCode's database or serve daemon, or pi's
// store. A probe only reads; it never starts or disturbs the harness itself.

#include <chrono>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "daemon/lane_provider/provider.h"

namespace jiv::provider {

/// The probe of `harness` for the entry within `budget` (where the harness uses one).
Result<bool, ReachabilityProbeError> probe_reachability(std::string_view harness, const AgentEntry& agent,
                                                        std::chrono::milliseconds budget);

/// The serve daemon's answer for an OpenCode thread session, read from the serve
/// state file of `agents_home`.
Result<bool, std::string> serve_session_reachable(const std::filesystem::path& agents_home,
                                                  const std::string& session_id, std::chrono::milliseconds budget);

/// Whether a base URL is a plain-HTTP loopback address, as the serve driver writes it.
bool is_loopback_http(std::string_view url);

}  // namespace jiv::provider
