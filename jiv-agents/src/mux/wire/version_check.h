#pragma once
// The wire versions a mux server and its clients speak, and the check a server
// makes of an attaching client: clients at or above the floor are served, since
// every message they send is still understood.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::proto {

/// The wire version this build speaks.
inline constexpr uint32_t WIRE_VERSION = 109;
/// The oldest client wire version a server still serves.
inline constexpr uint32_t WIRE_FLOOR = 58;

/// Refuses a client below the floor, naming both builds and both versions.
Result<void, std::string> check_attach_version(uint32_t client_version, std::string_view client_build);

}  // namespace jiv::proto
