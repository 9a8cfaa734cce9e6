#pragma once
// What is known of the agents behind stored workspace members, and the verdict
// on one member from it. Live evidence always wins; a member is dead only on
// positive evidence of death, and everything else stays undecided and is kept.
// A value is built for one use and dropped, never stored.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mux/store/squad_store.h"

namespace jiv::squad_store {

/// What the evidence reads of one registry row (the row readers sit above the
/// store, so their callers hand the fields over).
struct EvidenceRow {
  enum class Liveness { Alive, Dead, Unmeasured };
  std::string name;
  Liveness liveness = Liveness::Unmeasured;
  std::optional<std::string> harness, harness_session_id, claude_session_uuid, jiv_id, attach_id;
};

enum class MemberVerdict { Live, Dead, Unknown };

struct MemberEvidence {
  using Pair = std::pair<std::string, std::string>;  ///< (harness, session id)
  std::set<std::string> live_ids, dead_ids;
  std::set<Pair> live_pairs, dead_pairs;
  std::set<std::string> dead_workers, registry_names, journal_workers, held_workers, retire_eligible;
  bool registry_complete = false;
  /// No agent source exists at all; only the prune verb sets it.
  bool registry_missing = false;

  /// Evidence holding these live and dead ids and nothing else.
  static MemberEvidence from_sets(std::set<std::string> live_ids, std::set<std::string> dead_ids);
  /// Adds what the rows show; the journal's and held names replace the ones held.
  void fold_registry_rows(const std::vector<EvidenceRow>& rows, std::set<std::string> journal_workers,
                          std::set<std::string> held_workers, bool registry_complete);
  /// The member's liveness: judged by its session when it has one, else by its attach id and worker.
  MemberVerdict verdict(const StoredMember& member) const;
  /// A harness session recorded as ended (a stop, a removal or a reap).
  void add_dead_pair(std::string harness, std::string session_id);
};

/// What becomes of one stored workspace: live evidence keeps it, an undecided
/// member or a surviving origin keeps it, a name keeps it unless named ones are
/// included; otherwise it may go.
enum class PruneDecision { Live, Unsure, Named, Prunable };

/// An empty workspace older than an hour (by its stamp, against `now`); false
/// without a clock or a readable stamp.
bool empty_squad_past_grace(std::string_view created_at, std::optional<int64_t> now);

/// The decision from a set of live attach ids (none: liveness unknown) instead of
/// whole evidence; `live_paths` are where live panes work, `origin_exists` asks the disk.
PruneDecision prune_decision_at(const StoredSquad& squad, bool include_named,
                                const std::optional<std::set<std::string>>& live_attach_ids,
                                const std::vector<std::string>& live_paths,
                                const std::function<bool(const std::string&)>& origin_exists,
                                std::optional<int64_t> now);

/// The decision from whole evidence: the first live member keeps the workspace,
/// an undecided one leaves it unsure, all dead lets it go.
PruneDecision prune_decision_with_evidence(const StoredSquad& squad, bool include_named, const MemberEvidence& evidence,
                                           const std::vector<std::string>& live_paths,
                                           const std::function<bool(const std::string&)>& origin_exists,
                                           std::optional<int64_t> now);

/// The fixed inputs of one prune run.
struct PruneContext {
  bool include_named = false;
  std::vector<std::string> live_paths;
  std::function<bool(const std::string&)> origin_exists;
  std::optional<int64_t> now;
};

/// What one prune run removed and why it kept the rest.
struct PruneOutcome {
  std::vector<PrunedSquad> pruned;
  uint64_t kept_protected = 0, kept_unknown = 0, skipped_named = 0;
  uint64_t members_reaped = 0, members_kept_live = 0, members_kept_unknown = 0;
  bool operator==(const PruneOutcome&) const = default;
};

/// One locked read-modify-write: dead members leave the workspaces that stay and
/// prunable workspaces leave whole (kept, counted as protected, when `dead_only`).
Result<PruneOutcome, StoreError> prune_with_evidence(bool dead_only, const PruneContext& context,
                                                     const MemberEvidence& evidence);

/// The same run guarded by the generations the caller last saw: when another
/// writer moved a workspace on, nothing is pruned and `batch.stale` names it.
struct GuardedPrune {
  PruneOutcome outcome;
  SnapshotBatch batch;
};
Result<GuardedPrune, StoreError> prune_with_evidence_with_generations(const Generations* expected,
                                                                      const PruneContext& context,
                                                                      const MemberEvidence& evidence);

/// Folds duplicate workspaces (unnamed ones sharing their origins' key, named ones
/// sharing a key that is not their origins') under the store lock; the rows removed.
Result<size_t, StoreError> collapse_duplicate_squads();

}  // namespace jiv::squad_store
