/*
 * Builds origin records for the running machine by joining its identity and host name with the
 * caller's session details and the current time.
 */
#include "registry/self/origin_here.h"

#include "base/time_text/time_text.h"
#include "claims/store/probes.h"

namespace jiv::session_origin {

std::string this_machine() { return machine_identity(claims::machine_id()); }

SessionOrigin for_this_machine(std::string_view harness, std::string_view session_id,
                               const std::filesystem::path& transcript) {
  return SessionOrigin::build(this_machine(), claims::hostname(), harness, session_id, transcript, time_text::now());
}

}  // namespace jiv::session_origin
