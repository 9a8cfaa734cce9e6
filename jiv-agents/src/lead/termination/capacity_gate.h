#pragma once
// Whether a lead's remaining rows wait on dispatch capacity: when the spawn gate
// refuses new workers, the rows the lead can work itself, those that wait for a
// worker and who owns the capacity, or that the fleet is saturated. The gate
// fails open: a gate-status read that fails in any way says nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::lead_termination {

/// What the gate reads of the lead's board: the "{queue}:{id}" labels of every
/// actionable row, those of the dispatch queues, the queues not read, and the
/// board's own count of actionable rows.
struct CapacityRows {
  std::vector<std::string> rows;
  std::vector<std::string> target_rows;
  std::vector<std::string> not_read;
  std::int64_t actionable = 0;
};

/// Rows the lead can work now, and the body its fire is journaled with.
struct ActionableNow {
  std::string message;
  json_text::Json body;
  std::int64_t actionable = 0;
  std::uint64_t fires = 0;
};
/// Every row waits on a worker, and some queue was not read.
struct WaitingUnread {
  std::string message;
  std::int64_t actionable = 0;
};
/// Every row waits on a worker and nothing is unread: the lead may stop.
struct Saturated {
  std::string message;
  std::uint64_t blocked = 0;
  std::uint64_t fires = 0;
};
using CapacityVerdict = std::variant<ActionableNow, WaitingUnread, Saturated>;

/// Who can free the capacity a refusal names, by the gate's "reason".
std::string capacity_owner(const std::optional<std::string>& reason);

/// The verdict for a gate-status answer already read: none unless it is a JSON
/// object whose "verdict" is "refused".
std::optional<CapacityVerdict> capacity_verdict(const CapacityRows& board, const std::string& gate_output,
                                                const std::string& session_id, std::uint64_t streak);

/// Asks `{program} agents gate-status` in `cwd` under the stop gate's read
/// time-out, when the board has dispatch rows; none when it has none or the read
/// fails, exits non-zero or answers no verdict.
std::optional<CapacityVerdict> capacity_gate(const CapacityRows& board, const std::string& program,
                                             const std::filesystem::path& cwd, const std::string& session_id,
                                             std::uint64_t streak);

}  // namespace jiv::lead_termination
