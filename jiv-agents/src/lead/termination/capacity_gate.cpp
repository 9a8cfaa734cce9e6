/*
 * Turns the spawn gate's answer into a decision about the rows a lead has left. capacity_gate
 * skips boards with no dispatch rows, otherwise runs the status command and hands its output to
 * capacity_verdict, which parses it and picks one of three outcomes. No state is kept between
 * calls: the caller passes the streak in and gets streak + 1 back as fires, except in
 * WaitingUnread, which carries no count.
 */
#include "lead/termination/capacity_gate.h"

#include <sys/wait.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "lead/termination/lead_termination.h"
#include "loopcheck/reads/bounded_run.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::lead_termination {

namespace {

// A missing key and a value of another type both come back empty, so callers fall through to their
// defaults; calling get on a number or null would throw.
std::optional<std::string> string_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// An empty optional equals none of these literals, so an absent reason reaches the last return, as
// does an unknown or differently cased one.
std::string capacity_owner(const std::optional<std::string>& reason) {
  if (reason == "max_live" || reason == "lead_share") return "live workers existing (`jiv agents gate-status` slot_rows)";
  if (reason == "fleet-stop" || reason == "fleet-stop-unavailable")
    return "jiv agents incident status; jiv agents incident clear --reason <text>";
  if (reason == "provider_cap" || reason == "provider_quota_lock") return "provider lanes (`jiv-agents provider-cap status`)";
  return "jiv agents gate-status";
}

std::optional<CapacityVerdict> capacity_verdict(const CapacityRows& board, const std::string& gate_output,
                                                const std::string& session_id, std::uint64_t streak) {
  const std::string text(text::trim(text::utf8_lossy(gate_output)));
  // The false argument turns parse exceptions off: malformed text yields a discarded value, which
  // is not an object and ends at the next check.
  const auto gate = nlohmann::json::parse(text, nullptr, false);
  if (!gate.is_object()) return std::nullopt;
  const auto verdict = string_member(gate, "verdict");
  // An empty optional also differs from "refused", so a missing or non-string verdict leaves here
  // too.
  if (verdict != "refused") return std::nullopt;
  const auto reason = string_member(gate, "reason");
  const std::string detail = string_member(gate, "message").value_or(reason.value_or("dispatch capacity exhausted"));
  const std::string owner = capacity_owner(reason);
  const std::uint64_t n = board.target_rows.size();
  const std::int64_t total = board.actionable;
  // Holds only if actionable counts the dispatch rows as well: 5 actionable with 3 of them
  // dispatch rows gives 2.
  const std::int64_t now = total - static_cast<std::int64_t>(n);
  // Finds the first row, in board order, whose exact label is not among the dispatch rows. This
  // search, not the value of now, decides whether the lead still has work.
  const auto next = std::find_if(board.rows.begin(), board.rows.end(), [&](const std::string& row) {
    return std::find(board.target_rows.begin(), board.target_rows.end(), row) == board.target_rows.end();
  });
  if (next != board.rows.end()) {
    ActionableNow v;
    v.message = std::to_string(now) + " actionable now; next: " + *next + "; " + std::to_string(n) +
                " waiting on dispatch capacity (" + detail + "; owner: " + owner + ")" +
                not_read_receipt(board.not_read);
    v.body = json_text::Json::object();
    v.body["session_id"] = session_id;
    v.body["actionable"] = total;
    v.body["actionable_now"] = now;
    v.body["blocked_on_capacity"] = n;
    v.body["waiting_owner"] = owner;
    v.body["actionable_ids"] = board.rows;
    v.body["cleared"] = false;
    v.actionable = total;
    v.fires = streak + 1;
    return v;
  }
  // Reached only when no row is left for the lead. Unread queues must be tested before reporting
  // saturation, since they could hold rows it can work.
  if (!board.not_read.empty())
    return WaitingUnread{std::to_string(n) + " rows waiting on dispatch capacity (" + detail + "; owner: " + owner +
                             "); not read: " + text::join(board.not_read, ", "),
                         total};
  return Saturated{"fleet saturated: " + detail + "; " + std::to_string(n) +
                       " actionable rows all blocked on dispatch capacity; owner: " + owner,
                   n, streak + 1};
}

std::optional<CapacityVerdict> capacity_gate(const CapacityRows& board, const std::string& program,
                                             const std::filesystem::path& cwd, const std::string& session_id,
                                             std::uint64_t streak) {
  if (board.target_rows.empty()) return std::nullopt;
  auto read = loopcheck::bounded_run::bounded_read(program, {"agents", "gate-status"}, cwd, "spawn gate status",
                                                   loopcheck::read_bounds::stopgate_read_timeout());
  // The order matters: read is dereferenced only once known to hold a value, and an exit code
  // means something only after a normal exit, so a child killed by a signal also gives no verdict.
  if (!read || !WIFEXITED(read->status) || WEXITSTATUS(read->status) != 0) return std::nullopt;
  return capacity_verdict(board, read->out, session_id, streak);
}

}  // namespace jiv::lead_termination
