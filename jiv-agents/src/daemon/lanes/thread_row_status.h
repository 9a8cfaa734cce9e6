#pragma once
// Keeps a Codex thread agent's registry row in step with its turns: the status
// callback writes the inside-leg report through the one gate every report
// passes, the done callback returns the row to live and journals the outcome;
// newly blocked or finished agents raise the operator's notices.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/context/context.h"
#include "daemon/lanes/codex_thread_actor.h"
#include "registry/row/registry_doc.h"

namespace jiv::lanes {

/// The notice a gated report raises: its text, and whether the agent newly finished.
struct Badge {
  std::string text;
  bool is_done = false;
  bool operator==(const Badge&) const = default;
};

/// What the gate decided: the badge to raise, and whether the change is journaled.
struct GateOutcome {
  std::optional<Badge> badge;
  bool journal = false;
};

/// Whether replacing `stored` with `next` is a transition worth a journal line.
bool journals_transition(const std::optional<state::InsideLegReport>& stored, const state::InsideLegReport& next);

/// Puts `report` on the first row that holds `session` when it is newer than the
/// report stored there; runs inside an update transaction.
GateOutcome gate_inside_leg_onto_row_journaled(state::Registry& registry, std::string_view session,
                                               state::InsideLegReport report);

/// Journals "inside_leg_completed" for a row retired as exited that still carries a report.
void emit_inside_leg_completion(const daemon::Emitter& emitter, const state::RegistryEntry& row);

/// The status callback of a thread actor: each call writes a report on its own task.
OnStatus codex_thread_on_status(daemon::Emitter emitter, std::filesystem::path registry, std::string name,
                                std::string session, uint64_t first_seq, bool notify_on_blocked, bool notify_on_done);

/// The done callback of a thread actor. The row is changed only while it is
/// still the agent of `thread_id` (a row re-created under the same name is left alone).
OnDone codex_thread_on_done(daemon::Emitter emitter, std::filesystem::path registry, std::string name,
                            std::string thread_id);

/// The body of one status call's task (blocking).
void write_thread_inside_leg(state::InsideLegReport report, const std::string& name, const std::string& session,
                             const daemon::Emitter& emitter, const std::filesystem::path& registry,
                             bool notify_on_blocked, bool notify_on_done);

/// The body of one done call's task (blocking).
void finish_thread_turn(const TurnReceipt& receipt, const std::string& name, const std::string& thread_id,
                        const daemon::Emitter& emitter, const std::filesystem::path& registry);

/// Raises the notice of a badge: an operator notice for a newly blocked agent,
/// a desktop notification for a newly finished one; returns at once.
void notify_badge(const std::string& name, const std::string& text, bool is_done, bool notify_on_blocked,
                  bool notify_on_done);
/// Hands "inbox notify" for the agent and reason to the `jiv` program, detached.
void notify_transition(const std::string& name, const std::string& reason);
/// The desktop notification's script: `display notification "text" with title "name"`, both escaped.
std::string toast_script(const std::string& text, const std::string& name);
/// Runs `argv` under a 5-second bound and ignores the outcome.
void local_toast(const std::vector<std::string>& argv);

}  // namespace jiv::lanes
