#include "cli/pending/pending.h"
#include "fleet/load/fleet_load.h"

namespace jiv::fleet_load {

int run_fleet_cli(const std::vector<std::string>&) {
  return entry::refuse_pending("intel --fleet", "the fleet capacity fold");
}

}  // namespace jiv::fleet_load
