#pragma once
// What a lead's earlier stop decisions left in the journal, as its next
// decision reads it: how often it fired, how long since it last made progress,
// what it was shown last time and its last termination.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::loop_lead {

/// A lead's fold of its `lead_loop_check`, `lead_action` and `termination` rows.
struct LeadFireHistory {
  std::optional<std::int64_t> last_undelivered;  ///< of the last check row that carried an integer
  std::vector<std::string> actionable_ids;       ///< of the last check row
  std::optional<std::pair<std::string, std::string>> last_termination;  ///< (ts, reason) of the lead driver
  std::uint64_t fires = 0;
  std::uint64_t fires_since_progress = 0;
};

/// Folds journal lines (one JSON envelope a line, oldest first) of `session_id`:
/// a row counts when its `data.session_id` is that id, or, for the empty id,
/// when it has none.
LeadFireHistory fold_lead_fire_rows(std::string_view lines, std::string_view session_id);

/// The fold of the journal's rows for the session; an unreadable journal reads as empty.
LeadFireHistory lead_fire_history(const std::filesystem::path& journal, std::string_view session_id);

/// Whether the lead cleared one of the rows it was shown last time: some
/// previous id is gone (or all are); never without previous ids.
bool lead_cleared_a_row(const std::vector<std::string>& previous, const std::vector<std::string>& current);

}  // namespace jiv::loop_lead
