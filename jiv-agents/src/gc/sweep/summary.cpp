/*
 * Answers two questions about a sweep's summary: whether it names any registry row, and which of
 * its holds have lasted long enough to count as escalated.
 */
#include "gc/sweep/summary.h"

namespace jiv::gc_sweep {

// A new list that names rows has to be added to this chain, or a sweep that filled only that list
// would report no rows.
bool GcSummary::no_rows() const {
  // A hold or refusal names a row too; receipt files and node settlements do not.
  return retired.empty() && pruned.empty() && prune_failed.empty() && kept_shared_tree.empty() &&
         kept_live_descendants.empty() && kept_operator.empty() && kept_promoted.empty() && kept_not_spawn.empty() &&
         kept_no_provenance.empty() && kept_node_conflict.empty() && kept_pr_contradicts.empty() &&
         kept_planning_unclosed.empty() && kept_open_work.empty() && kept_open_work_stale.empty() &&
         kept_active.empty() && kept_attended.empty() && kept_probe_unread.empty() &&
         kept_transcript_unresolved.empty() && kept_graph_unreadable.empty() && kept_open_do_row.empty() &&
         kept_open_pr.empty() && kept_live_claim.empty() && kept_dirty.empty() && kept_unmerged.empty() &&
         kept_unprobed.empty() && stop_refused.empty() && needs_live_stop.empty() && dry_run_unverified.empty() &&
         kept_no_receipt.empty() && holds.empty() && release_refused.empty() && open_pr_rows.empty() &&
         dead_work_rows.empty();
}

void GcSummary::mark_escalated(std::uint64_t threshold_secs) {
  hold_escalate_after_s = threshold_secs;
  // An absent or negative age does not escalate. The sign test must stay ahead of the unsigned
  // cast, which would turn -1 into a huge age.
  for (auto& h : holds)
    h.escalated = h.age_s && *h.age_s >= 0 && static_cast<std::uint64_t>(*h.age_s) >= threshold_secs;
}

}  // namespace jiv::gc_sweep
