#pragma once
// The reconcile pass: late binds of pane-hosted Codex sessions, then every row
// checked against its process, worker socket, harness session and the Claude
// roster, the plan written in one registry transaction, and the outcome journaled.
// It runs at start-up, on request and (narrowed) from the liveness timer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "daemon/context/context.h"
#include "daemon/reconcile/bg_roster.h"
#include "daemon/reconcile/persist.h"
#include "daemon/reconcile/plan.h"
#include "daemon/reconcile/roster_progress.h"
#include "registry/row/registry_doc.h"

namespace jiv::reconcile {

/// True when the daemon holds a live Codex thread for the row.
using CodexThreadProber = std::function<bool(const state::RegistryEntry& row)>;

/// What a late-bind write did.
struct LateBindAnswer {
  bool changed = false;
  std::optional<std::string> transition;  ///< "succession", "branch" or "deferred"
};

/// What one truth probe of the rows' sessions tells the pass, by session id.
struct SessionTruths {
  TitleMap titles;                                 ///< the harness titles the probe saw, by handle
  std::map<std::string, std::string> state_words;  ///< the probe folded for liveness, by handle
};

/// The pass's reach into the rest of the system; `live_seams` gives the running system's.
struct PassSeams {
  PlanProbes probes;
  MeasureSeams measure;
  std::function<BgRoster()> load_roster;
  std::function<std::optional<RolloutIndex>()> rollout_index;
  /// Claude background job id to its messaging socket.
  std::function<std::map<std::string, std::string>()> socket_index;
  /// Folds harness session names into the registry (its own transaction).
  std::function<void(const paths::AgentsHome& home, const daemon::Emitter& emitter)> fold_session_names;
  /// Harness titles and the truth probe's state words by row truth handle, from
  /// one probe of every row's session.
  std::function<SessionTruths(const std::vector<state::RegistryEntry>& rows)> probe_sessions;
  /// Journals the inside-leg completion of a row planned to exit.
  std::function<void(const daemon::Emitter& emitter, const state::RegistryEntry& row)> inside_leg_completion;
  /// The Codex session a pane's process runs: the front end's answer, bounded.
  std::function<std::optional<std::string>(uint32_t pid)> codex_session_for_pid;
  /// The truth probe's reachability word for a session ("reachable", "unreachable"), if any.
  std::function<std::optional<std::string>(const std::string& session_id)> session_reachability;
  /// The late-bind transaction.
  std::function<Result<LateBindAnswer, state::StateError>(
      const std::filesystem::path& registry, const std::string& name, const std::optional<std::string>& prior,
      std::optional<bool> predecessor_gone, const std::string& found, const std::string& branch)>
      late_bind_write;
  /// Refreshes the roster progress of (name, cwd) rows until `spent` answers true.
  std::function<Result<void, roster_progress::BatchError>(
      const std::filesystem::path& store, const std::vector<std::pair<std::string, std::filesystem::path>>& rows,
      const std::string& computed_at, const std::function<bool()>& spent)>
      roster_refresh;
  /// The registry write time.
  std::function<std::string()> now_text;
};

/// The running system's seams.
PassSeams live_seams();

/// A successful pass: the registry as loaded, the sorted snapshot and the outcome.
struct PassResult {
  state::Registry registry;
  std::vector<state::RegistryEntry> rows;
  ReconcileOutcome outcome;
  /// Rows whose late bind could not be written (the pass goes on without them): (name, message).
  std::vector<std::pair<std::string, std::string>> late_bind_failures;
};

/// The rows sorted by `last_reconciled_at` (none first), stably.
std::vector<state::RegistryEntry> sort_for_pass(const std::vector<state::RegistryEntry>& rows);

/// Runs one pass; the error text is the pass's message.
Result<PassResult, std::string> run_reconcile_sweep(const paths::AgentsHome& home, const daemon::Emitter& emitter,
                                                    const CodexThreadProber& prober, bool liveness_timer,
                                                    const PassSeams& seams);

/// `run_reconcile_sweep` with the running system's seams.
Result<PassResult, std::string> run_reconcile_sweep(const paths::AgentsHome& home, const daemon::Emitter& emitter,
                                                    const CodexThreadProber& prober, bool liveness_timer);

}  // namespace jiv::reconcile
