// What the journals and the run log already say of a session's finalize.
#include <nlohmann/json.hpp>

#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "loopcheck/engine/fire_history.h"
#include "session/finalize/finalize.h"
#include "session/lifecycle/finalize_util.h"
#include "session/lifecycle/run_state.h"

namespace jiv::finalize {

namespace fs = std::filesystem;

PriorFinalize prior_finalize_ship(const fs::path& project_events, std::string_view session_id) {
  // The query below reads the store rather than the journal's text, so the journal is imported
  // first; otherwise a close written a moment ago could be missed.
  if (!event_store::import_all(project_events)) return PriorFinalize::none;
  auto rows = event_store::query_events(project_events, event_store::EventQuery::of_types({"session_finalized"}));
  if (!rows) return PriorFinalize::none;
  PriorFinalize found = PriorFinalize::none;
  static const auto kSession = nlohmann::json::json_pointer("/data/session_id");
  static const auto kShip = nlohmann::json::json_pointer("/data/ship");
  for (const auto& row : *rows) {
    auto j = nlohmann::json::parse(row.line, nullptr, false);
    // The parse is told not to throw, so a malformed row comes back as discarded and is skipped,
    // as is a row without a session id or with another session's.
    if (j.is_discarded() || !j.contains(kSession) || j.at(kSession) != session_id) continue;
    // One ship event settles the answer whatever its place among the rows. A non-ship row is only
    // remembered, since a later row may still be a ship: non-ship then ship gives ship. A `ship`
    // that is absent or not the boolean true counts as non-ship.
    if (j.contains(kShip) && j.at(kShip) == true) return PriorFinalize::ship;
    found = PriorFinalize::non_ship;
  }
  return found;
}

namespace {

// The run log's place, and whether the session's run there is still open; none
// without a run log.
std::optional<bool> run_still_open(const fs::path& run_log, std::string_view session_id) {
  std::error_code ec;
  if (!fs::exists(run_log, ec)) return std::nullopt;
  auto state = run_state::fold_run_state(run_log, session_id);
  // A failed fold counts as open, so the closing transition is still attempted and its refusal can
  // be journaled.
  return !state || (*state != run_state::RunState::closed && *state != run_state::RunState::aborted);
}

}  // namespace

bool shadow_run_needs_finalize_done(const fs::path& cwd, std::string_view session_id) {
  return run_still_open(run_log_path(cwd), session_id).value_or(false);
}

bool record_finalize_done(const fs::path& cwd, std::string_view session_id, const fs::path& project_events,
                          const fs::path& global_events) {
  const fs::path run_log = run_log_path(cwd);
  // No run log and an already ended run both leave nothing to write, which is success here; a
  // repeated call therefore appends no second `finalize_done`.
  if (!run_still_open(run_log, session_id).value_or(false)) return true;
  return loopcheck::fire_history::observe_shadow_transition(run_log, session_id, run_state::RunEvent::finalize_done,
                                                            project_events, global_events);
}

}  // namespace jiv::finalize
