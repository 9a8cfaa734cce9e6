#pragma once
// The rule every writer of a row's inside-leg report follows (the agent's own
// reports, their buffered flush, the thread lanes), and the operator notices a
// row that newly turned blocked or done raises.

#include <optional>
#include <string>
#include <string_view>

#include "registry/state/registry_doc.h"

namespace jiv::daemon {

/// True when `session_id` is the row's `codex_session_id`, `gemini_session_id`,
/// `session_id` or `claude_session_uuid` (its `harness_session_id` is not looked at).
bool entry_holds_session(const state::RegistryEntry& row, std::string_view session_id);

namespace thread_row_status {

/// True when `next` may replace `prior`: a higher seq, or both stamps parse and
/// `next` was received more than 120 seconds later.
bool supersedes(const state::InsideLegReport& prior, const state::InsideLegReport& next);

/// Whether a report replacing `prior` is journaled: no prior report, another
/// state, or a blocked report with another reason.
bool journals_transition(const std::optional<state::InsideLegReport>& prior, const state::InsideLegReport& next);

/// A status badge: the report's reason (else its state word) and whether it is done.
struct Badge {
  std::string text;
  bool done = false;
};

/// What the gate did with a report.
struct GateResult {
  bool applied = false;        ///< a row held the session and took the report
  std::optional<Badge> badge;  ///< the row newly turned blocked, or done without a role
  bool journal = false;        ///< the change is one that is journaled
};

/// Applies `report` to the first row holding `session_id` unless the row's own
/// report supersedes it; the report keeps the row's posture when it has none,
/// and the row's screen state is cleared. Runs inside an update transaction.
GateResult gate_inside_leg_onto_row_journaled(state::Registry& registry, std::string_view session_id,
                                              state::InsideLegReport report);

/// Raises the badge: a desktop notification for done (when `notify_on_done`, and
/// not in hermetic tests), an operator notice for blocked (when `notify_on_blocked`).
/// Never waits for either.
void notify_badge(const std::string& name, const std::string& text, bool done, bool notify_on_blocked,
                  bool notify_on_done);

/// Starts `jiv inbox notify <title> <body>` without waiting for it.
void notify_transition(const std::string& title, const std::string& body);

/// The `display notification` script of a done badge, with quotes and backslashes escaped.
std::string toast_script(const std::string& name, const std::string& text);

}  // namespace thread_row_status

}  // namespace jiv::daemon
