#pragma once
// The records one reconcile pass hands from leg to leg: the parsed command
// line, the classified scan, what the later legs produced, and the close
// mutation's result; with the small lookups several legs share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backlog/drift_scan/merge_drift.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::reconcile {

using graph_store::Json;
using graph_store::Rows;
using drift_scan::MergeDriftRecord;

/// The parsed command line.
struct Args {
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> node;
  std::optional<std::string> repo;
  bool dry_run = false;
  bool json = false;
};

/// True when neither a node nor a pull request narrows the pass.
inline bool whole_graph(const Args& a) { return !a.node && !a.pr_number; }

/// The scan, classified.
struct Sweep {
  std::vector<MergeDriftRecord> candidates;  ///< no error, state "MERGED"
  std::vector<MergeDriftRecord> failures;    ///< carrying an error
  std::vector<std::string> strandable_epics;
  std::vector<std::string> strandable_contained;
  std::vector<std::string> strandable_orphans;
  std::vector<std::pair<std::string, Json>> supersession_evidence;
  std::vector<Json> supersession_evidence_failures;
  Json edge_settlement = Json::object();
};

/// (node id, detail, kind) of a candidate held back from closing.
using Held = std::tuple<std::string, std::string, std::string>;

/// What the later legs produced, for the report.
struct LegOutcomes {
  std::vector<Json> reverted;
  Json sync_catchup = Json::object();
  Json claim_reap = Json::object();
  Json ledger_harvest = Json::object();
  std::vector<Json> epics_waiting;
  std::vector<std::tuple<std::string, std::string, std::string>> reclaimed;
};

/// Everything the close mutation did.
struct CloseResult {
  std::vector<MergeDriftRecord> closed_records;
  std::vector<std::string> parents_closed;
  std::vector<std::string> contained_closed;
  std::vector<std::string> contained_released;
  std::vector<std::string> sessions_stamped;
  std::vector<std::pair<std::string, std::optional<std::string>>> reparented;
  std::vector<Json> supersessions_unverified;
  std::vector<Json> edge_receipts;
  std::vector<Json> contained_errors;
  std::vector<Held> held;
};

/// Splits the scan's records: errors are failures, merged ones candidates, the
/// rest dropped.
Sweep classify(const std::vector<MergeDriftRecord>& records);

/// The per-worktree ledger file of the current directory.
std::optional<std::filesystem::path> ledger_path_for_leg();
/// `retro-pending` under the current directory's state root.
std::optional<std::filesystem::path> retro_pending_dir();
/// The required review-bot logins configured for the record's repository.
std::vector<std::string> required_bots_for(const MergeDriftRecord& record);

}  // namespace jiv::backlog::reconcile
