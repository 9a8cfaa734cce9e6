#pragma once
// What one sweep over the registry reports: every row it met filed under the
// list that says what was done with it or why it stayed, the holds the
// operator may release, and the receipt expiry that ran before the rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gc/hold/hold.h"
#include "gc/sweep/open_pr_guard.h"
#include "gc/sweep/stale_do.h"

namespace jiv::team_reap {
// The team reap's record; the entry point that runs the team reap fills it in,
// so the sweep only carries it.
struct TeamReap;
}  // namespace jiv::team_reap

namespace jiv::gc_sweep {

using Text2 = std::pair<std::string, std::string>;

struct Text3 {
  std::string a, b, c;
  bool operator==(const Text3&) const = default;
};

struct Text4 {
  std::string a, b, c, d;
  bool operator==(const Text4&) const = default;
};

/// The registry's `schema_version` when it is newer than this build understands.
struct SchemaSkew {
  std::uint32_t on_disk = 0;
  std::uint32_t understood = 0;
  bool operator==(const SchemaSkew&) const = default;
};

/// The schema version this build reads.
inline constexpr std::uint32_t kUnderstoodRegistrySchema = 40;

/// One sweep's outcome. Ids are row ids (`short_id` when not empty, else
/// `name`); every list keeps the order in which the sweep met its rows.
struct GcSummary {
  /// Past this many seconds a hold counts as escalated; the release entry point sets it.
  std::optional<std::uint64_t> hold_escalate_after_s;
  std::vector<Text2> retired;        ///< (id, evidence); in a dry run the rows that would retire
  std::vector<Text2> pruned;         ///< (id, text); in a dry run the worktree that would be pruned
  std::vector<Text2> prune_failed;   ///< (id, why)
  std::vector<Text2> kept_shared_tree;       ///< (retiring id, survivor id)
  std::vector<Text2> kept_live_descendants;  ///< (id, child id)
  std::vector<std::string> kept_operator;
  std::vector<std::string> kept_promoted;    ///< teamed rows
  std::vector<Text2> kept_not_spawn;         ///< (id, origin or empty)
  std::vector<std::string> kept_no_provenance;
  std::vector<Text3> kept_node_conflict;     ///< (id, a, b)
  std::vector<Text3> kept_pr_contradicts;    ///< (id, a, b)
  std::vector<Text2> kept_planning_unclosed; ///< (id, node)
  std::vector<Text4> kept_open_work;         ///< (id, node, status, source)
  std::vector<Text4> kept_open_work_stale;   ///< (id, node, status, source)
  std::vector<std::pair<std::string, std::int64_t>> kept_active;  ///< (id, seconds since the transcript write)
  std::vector<Text2> kept_attended;          ///< (id, detail)
  std::vector<Text2> kept_probe_unread;      ///< (id, detail)
  std::vector<UnresolvedHold> kept_transcript_unresolved;
  std::vector<std::string> kept_graph_unreadable;
  std::vector<Text2> kept_open_do_row;       ///< (id, node)
  std::vector<Text2> kept_open_pr;           ///< (id, node)
  std::vector<Text2> kept_live_claim;        ///< (id, detail)
  std::vector<Text2> open_pr_nudge;          ///< (id, nudge); only a dry run's caller fills it
  std::vector<Text3> settled_do_rows;        ///< (node, harness, session id)
  std::vector<Text2> settle_refused;         ///< (node or id, why)
  std::vector<Text2> kept_dirty;             ///< (id, worktree)
  std::vector<Text2> kept_unmerged;          ///< (id, worktree)
  std::vector<Text2> kept_unprobed;          ///< (id, worktree)
  std::vector<Text2> stop_refused;           ///< (id, detail)
  std::vector<Text2> needs_live_stop;        ///< (id, detail)
  std::vector<Text2> dry_run_unverified;     ///< (id, staging note)
  std::vector<Text2> kept_no_receipt;        ///< (id, receipt error)
  std::vector<std::string> expired_receipts; ///< receipt file names
  std::vector<Text2> kept_receipts;          ///< (file name, note)
  std::vector<Hold> holds;
  std::vector<std::string> release_refused;
  std::vector<OpenPrRow> open_pr_rows;
  std::vector<OpenPrRow> dead_work_rows;
  /// The team reap's record; null (absent) unless the entry point that ran it sets it.
  std::shared_ptr<const team_reap::TeamReap> roles;
  std::optional<SchemaSkew> schema_skew;
  bool registry_unreadable = false;

  /// Whether no list that names a registry row holds anything (receipt files,
  /// settled do rows and the nudge plan are not rows).
  bool no_rows() const;

  /// Marks each hold escalated that has been measured held at least
  /// `threshold_secs`, the others not, and records the threshold.
  void mark_escalated(std::uint64_t threshold_secs);
};

}  // namespace jiv::gc_sweep
