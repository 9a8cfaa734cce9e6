#pragma once
// Reconcile changes written into the registry: the single-row rule, the plan and
// the per-row measurements (context use, unread mail) applied in one short
// transaction, and one row_lifecycle_observed per status change after commit.
// Transcripts and mail are read before the transaction, so the registry lock is
// held only while the rows are written.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "daemon/reconcile/plan.h"
#include "registry/row/registry_doc.h"
#include "registry/state/validate.h"

namespace jiv::reconcile {

using Json = json_text::Json;

/// One status change actually made.
struct AppliedTransition {
  std::string row;
  std::optional<std::string> harness;
  std::optional<std::string> harness_session;
  state::AgentStatus from{};
  state::AgentStatus to{};
  std::string cause;  ///< "revival", "pid_proven" or "probe_inferred"
};

/// One row's measurements, taken before the transaction.
struct WorkerReading {
  std::string name;
  state::WriteKey key;
  std::optional<Json> reading;          ///< `used_pct`, `used_tokens`, `window_tokens`
  std::optional<uint32_t> unread_mail;  ///< none when the bus could not be read
};

/// Harness titles by row truth handle, from the pass's truth probes.
using TitleMap = std::map<std::string, std::string>;

/// How a row's transcript is found and read, and the session cost meter.
struct MeasureSeams {
  std::function<std::optional<std::filesystem::path>(const std::string& session_id, const std::string& harness)>
      find_transcript;
  std::function<std::optional<Json>(const std::filesystem::path& transcript, const std::string& session_id,
                                    const std::string& cwd)>
      transcript_reading;
  /// Told once per measured row with a session: the transcript, or none when it was not found.
  std::function<void(const state::RegistryEntry& row, const std::optional<std::filesystem::path>& transcript,
                     const std::string& now)>
      cost_meter;
};

/// The running system's measurements: transcripts found through one transcript
/// cache; no context reading is wired yet, so rows keep their context fields;
/// the cost meter records nothing.
MeasureSeams default_measure();

/// Stamps `last_reconciled_at`, the liveness word, and a status with its exit bookkeeping.
void apply_reconcile_change(state::RegistryEntry& row, std::optional<state::AgentStatus> status,
                            const std::optional<std::string>& liveness, const std::string& now);

/// The plan applied to the registry being written; the status changes made.
std::vector<AppliedTransition> apply_reconcile_changes(state::Registry& reg,
                                                       const std::vector<state::RegistryEntry>& snapshot,
                                                       const std::vector<ReconcileChange>& changes,
                                                       const TitleMap& titles, bool liveness_timer,
                                                       const std::string& now);

/// One row's reading: its transcript's context use and its unread count on the bus.
WorkerReading measure_worker(const state::RegistryEntry& row, const std::optional<std::filesystem::path>& transcript,
                             const std::filesystem::path& bus_dir, const std::vector<Json>* bus_lines,
                             const MeasureSeams& seams);

/// The readings applied to the registry being written.
void apply_worker_readings(state::Registry& reg, const std::vector<WorkerReading>& readings, const std::string& now);

/// Measures, writes and journals one pass's changes; the status changes made.
Result<std::vector<AppliedTransition>, state::StateError> persist_reconcile_changes(
    const std::filesystem::path& agents_home, const std::vector<state::RegistryEntry>& snapshot,
    const std::vector<ReconcileChange>& changes, const TitleMap& titles, bool liveness_timer, const std::string& now,
    const MeasureSeams& seams);

}  // namespace jiv::reconcile
