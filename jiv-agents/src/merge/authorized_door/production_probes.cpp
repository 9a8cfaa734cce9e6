/*
 * Binds the shared probe set to the status cache's check reader, so decisions here use it.
 */
#include "merge/authorized_door/production_probes.h"

#include "merge/probe_set/production_probes.h"
#include "pr_status/door/run_door.h"

namespace jiv::authorized_merge::door {

Probes production_probes() { return probe_set::production_probes(pr_status::cache::status_checks); }

}  // namespace jiv::authorized_merge::door
