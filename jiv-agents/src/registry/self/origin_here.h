#pragma once
// Session origin records of this machine: its identity and host name come from
// the claim store, which sits above the record format itself.

#include <filesystem>
#include <string>
#include <string_view>

#include "registry/identity/session_origin.h"

namespace jiv::session_origin {

/// SHA-256 of this machine's platform id as 64 hex digits, or "" when the id cannot be read.
std::string this_machine();

/// A record of this machine and host for a session's transcript, stamped now.
SessionOrigin for_this_machine(std::string_view harness, std::string_view session_id,
                               const std::filesystem::path& transcript);

}  // namespace jiv::session_origin
