#pragma once
// The name a host's capacity state file goes by, from the two probes' answers.

#include <string>

namespace jiv::capacity::internal {

/// The machine id when known, else the host name, else "unknown-host".
inline std::string host_key(std::string machine_id, std::string host) {
  if (!machine_id.empty()) return machine_id;
  if (!host.empty()) return host;
  return "unknown-host";
}

}  // namespace jiv::capacity::internal
