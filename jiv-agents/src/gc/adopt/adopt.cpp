/*
 * Judges from a registry row, and for Claude rows also from the agent listing, whether a session
 * is over. Both checks settle what they can from the row and call the roster last, as its first
 * use reads the listing.
 */
#include "gc/adopt/adopt.h"

#include "drivers/claude/agents_listing.h"
#include "gc/native/gc_native.h"
#include "os/process_proof/process_proof.h"
#include "registry/row/registry_entry.h"
#include "registry/state/validate.h"

namespace jiv::gc_adopt {
bool adopted_row_is_finished(const state::RegistryEntry& row, const RosterCell& roster) {
  if (row.origin != "adopted") return false;
  if (row.status != state::AgentStatus::Exited && row.status != state::AgentStatus::PermanentDead) return false;
  if (state::effective_harness(row) != "claude") return true;
  const auto& listing = roster();
  auto id = gc_native::claude_row_id(row);
  // With no id or no readable listing, the exited status recorded in the row is enough.
  if (!id || listing.unknown) return true;
  return listing.find(*id) == nullptr;
}

bool origin_corpse(const state::RegistryEntry& row, bool past_grace, const RosterCell& roster) {
  if (row.pid) {
    // Only a no-such-process answer is death; a pid that cannot be signalled otherwise lives.
    if (*row.pid >= 1 && process_proof::roster_death::pid_is_gone(static_cast<std::int64_t>(*row.pid))) return true;
    // A pid still held, or 0, is not final: past the grace the listing decides.
    if (!past_grace) return false;
  } else if (!past_grace) {
    return false;
  }
  if (state::effective_harness(row) != "claude") return false;
  const auto& listing = roster();
  return gc_native::claude_row_provably_absent(&listing, gc_native::claude_row_id(row));
}

}  // namespace jiv::gc_adopt
