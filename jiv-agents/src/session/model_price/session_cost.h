#pragma once
// Each swept session's running cost: the token usage its transcript gained
// since the last pass, folded per model, priced from the model catalog and kept
// in memory for the agent list. Nothing here is written to disk.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "registry/row/registry_entry.h"
#include "session/truth/session_activity.h"

namespace jiv::model_price {

/// The fold of one session's transcript.
struct RunningCost {
  std::uint64_t offset = 0;  ///< bytes of whole lines consumed
  /// The last Codex token count event's totals: input, output, cached input, cache write input.
  std::optional<std::array<std::uint64_t, 4>> codex_totals;
  std::map<std::string, session_activity::Tokens> by_model;
  std::set<std::string> seen_ids;  ///< assistant message ids already counted
  std::uint64_t compactions = 0;
  std::optional<std::string> measured_at;  ///< time of the last clean pass
  bool clean = false;          ///< the last pass read to the end, and no line ever failed to decode
  bool bad_line_seen = false;  ///< set for good once a line was not UTF-8 or not JSON
};

/// The priced result of the last measurement.
struct SessionCost {
  std::optional<std::uint64_t> cost_cents;  ///< absent when some usage could not be priced
  std::uint64_t tokens = 0;
  std::string measured_at;
};

/// The process-wide folds by session id, behind one mutex.
struct Folds {
  std::mutex mutex;
  std::map<std::string, std::pair<RunningCost, std::optional<SessionCost>>> by_session;
};
Folds& FOLDS();

/// Reads what `transcript` gained since the session's last pass, prices the
/// whole fold from the catalog under `state_dir` and keeps the result.
void measure_session_cost(const std::filesystem::path& state_dir, const std::string& session,
                          const std::filesystem::path& transcript, const std::optional<std::string>& model,
                          const std::optional<std::string>& provider, const std::string& now);

/// The session's transcript was not found: its compaction count is not served
/// until a later clean pass.
void mark_session_transcript_unavailable(const std::string& session, const std::string& now);

/// Drops every fold whose newest valid stamp is not later than `cutoff`.
void prune_session_folds(time_text::Clock::time_point cutoff);

/// The session's last priced result.
std::optional<SessionCost> served_session_cost(std::string_view session);
/// The session's compaction count, when its fold is clean.
std::optional<std::uint64_t> served_compaction_count(std::string_view session);

/// The eight session metric members the agent list adds to `row`, in order.
json_text::Json served_session_metrics_keys(const state::RegistryEntry& row);

}  // namespace jiv::model_price
