/*
 * Puts a stop record on a registry row, reading the clock itself at the moment of the call.
 */
#include "registry/state/stop_record.h"

#include "base/time_text/time_text.h"

namespace jiv::state::inline store {

void record_stop(RegistryEntry& row, std::string_view by, std::optional<std::string> reason) {
  row.stop = StopRecord{std::string(by), time_text::now_rfc3339_like(), std::move(reason)};
}

}  // namespace jiv::state::inline store
