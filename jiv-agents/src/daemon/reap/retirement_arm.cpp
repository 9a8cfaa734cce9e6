#include "daemon/reap/retirement_arm.h"

#include <cstdio>
#include <exception>

#include "daemon/reap/unowned_sweeps.h"
#include "gc/native/gc_native.h"
#include "gc/sweep/retire_stage.h"
#include "gc/sweep/row_probe.h"
#include "journal/events/events.h"

namespace jiv::gc {
namespace {

// The arm's own boundary: each sub-sweep reports its trouble in its own result
// or event, and one that unwinds is logged and passed over.
template <class F>
void step(const char* name, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jiv-agents-daemon: retirement: %s failed: %s\n", name, e.what());
  }
}

}  // namespace

roster_reap::RosterReapSummary production_roster_sweep(const paths::AgentsHome& home, const std::filesystem::path&,
                                                       std::uint64_t retire_grace_secs,
                                                       agents_config::RosterScope scope) {
  return roster_reap::roster_reap(home, retire_grace_secs, scope, false,
                                  {probe_entry_ages, gc_native::apply_active_surface_removal,
                                   gc_sweep::resume_evidence_effect});
}

void maybe_retirement_sweep(const RetirementArmInputs& in) {
  const events::EventEmitter emitter(in.events_path, "daemon");
  const auto grace = agents_config::retire_grace_secs(in.config_dir);
  step("state files", [&] { (void)state_file_sweep(in.home, emitter, in.config_dir); });
  step("unowned sweeps", [&] { (void)unowned_sweeps(in.home, emitter, in.config_dir, in.host); });
  step("roster", [&] {
    if (in.roster_sweep) (void)in.roster_sweep(in.home, in.config_dir, grace, agents_config::roster_scope(in.config_dir));
  });
  // The next interval is stored even when a sub-sweep failed, so a changed
  // setting takes effect after this pass.
  step("interval", [&] {
    if (in.cell) store_retire_interval(*in.cell, configured_retire_interval(in.config_dir));
  });
}

}  // namespace jiv::gc
