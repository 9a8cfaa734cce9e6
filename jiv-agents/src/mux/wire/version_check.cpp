/*
 * Decides by wire version alone whether an attaching client is served, and words the refusal.
 */
#include "mux/wire/version_check.h"

#include "base/version/version.h"

namespace jiv::proto {

Result<void, std::string> check_attach_version(uint32_t client_version, std::string_view client_build) {
  // There is no upper limit: 58 and 110 both pass, while 57 is refused.
  if (client_version >= WIRE_FLOOR) return {};
  return Err("protocol version mismatch: client " + std::string(client_build) + " speaks v" +
             std::to_string(client_version) + ", server " + std::string(version::text()) + " speaks v" +
             std::to_string(WIRE_VERSION) + ". The client is below the compatibility floor v" +
             std::to_string(WIRE_FLOOR) + " - update jiv and re-run the attach.");
}

}  // namespace jiv::proto
