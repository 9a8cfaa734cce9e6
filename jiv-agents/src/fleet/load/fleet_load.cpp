#include "fleet/load/fleet_load.h"

#include <nlohmann/json.hpp>

namespace jiv::fleet_load {

std::string FleetReport::to_json() const {
  // Nothing folded yet: no member of the report has a value to show.
  return nlohmann::ordered_json::object().dump();
}

FleetReport analyze(const Inputs&) { return FleetReport{}; }

}  // namespace jiv::fleet_load
