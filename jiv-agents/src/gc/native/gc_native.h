#pragma once
// The harness-side retirement of a removed session, recorded as the
// `active-surface` effect of its reap receipt.

#include <functional>
#include <optional>
#include <string>

#include "drivers/claude/agents_listing.h"
#include "registry/receipt/receipt.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_native {

using receipt::CascadeOutcome;

/// Reads a fresh Claude roster snapshot.
using RosterReader = std::function<claude_roster::ClaudeAgentsSnapshot()>;
/// Removes one Claude background job by short id: none on success, else the error text.
using ClaudeRemover = std::function<std::optional<std::string>(const std::string& short_id)>;

/// The row's Claude id: `short_id` when not empty, else the first 8 characters of a
/// non-empty `harness_session_id`, else none.
std::optional<std::string> claude_row_id(const state::RegistryEntry& row);

/// True only for a snapshot that was read without warnings, a known id and no roster row with it.
bool claude_row_provably_absent(const claude_roster::ClaudeAgentsSnapshot* snapshot,
                                const std::optional<std::string>& id);

/// The roster's evidence that a Claude row's session died: its row's finished
/// state ("row {} present, state {}") or its gone pid ("row {} pid {} is gone");
/// none without such a row, or for another harness.
std::optional<std::string> row_death_reason(const state::RegistryEntry& row,
                                            const claude_roster::ClaudeAgentsSnapshot& snapshot);

/// What the roster and the system's own verdict say of a Claude row: the
/// evidence that its session died, and a note of how the harness's state word
/// differs from the system's view.
struct DeathAndDrift {
  std::optional<std::string> evidence;
  std::optional<std::string> drift;
  bool operator==(const DeathAndDrift&) const = default;
};

/// A dead verdict is the evidence as it stands; a live one gives no evidence,
/// only the drift of the roster's state word from "jiv rows"; an unknown one
/// takes the roster's evidence (`row_death_reason`). Other harnesses get neither.
DeathAndDrift row_death_and_drift(const state::RegistryEntry& row, const claude_roster::ClaudeAgentsSnapshot& snapshot);

/// The row's label in cascade messages: its Claude id, else its name.
std::string cascade_label(const state::RegistryEntry& row);

/// Removes the row's session from its harness's own store by harness: the Codex
/// index lines, the Claude background job (proved by a fresh snapshot), the
/// cursor-agent worker servers below the agent's recorded process; every
/// other harness is not applicable. A Claude row needs `snapshot`.
CascadeOutcome cascade_harness_session_result_with(const state::RegistryEntry& row,
                                                   const claude_roster::ClaudeAgentsSnapshot* snapshot,
                                                   const RosterReader& reader, const ClaudeRemover& remover);

/// The whole retirement: an OpenCode session archived on the recorded archive-capable
/// serve, else the cascade above with the Claude union roster and `claude rm` in the
/// job's own account. Never fails: every failure is a kept or failed outcome.
CascadeOutcome apply_active_surface_removal(const state::RegistryEntry& row);

/// While alive, tells `apply_active_surface_removal` on this thread that the
/// session of `row` was already retired with `outcome` (the removal ran its own
/// cascade before the row left the registry), so the receipt records what was
/// done instead of a second attempt that finds nothing. A not-applicable outcome
/// is not recorded: the surface is then retired as usual.
class ScopedRetired {
 public:
  ScopedRetired(const state::RegistryEntry& row, CascadeOutcome outcome);
  ~ScopedRetired();
  ScopedRetired(const ScopedRetired&) = delete;
  ScopedRetired& operator=(const ScopedRetired&) = delete;
};

/// Retires the row's session from the mux workspace store: not applicable when
/// no live member holds it and the row has no mux reference; already absent
/// when it has one ("no live workspace member for {harness}:{session}"); else
/// the mux's own retire command decides.
CascadeOutcome apply_mux_member_retirement(const state::RegistryEntry& row);

/// Runs `jiv mux retire-session {mux session} --harness {h} --session-id {s}
/// --json` for at most 15 s: removed for a `retired` count above 0, already
/// absent for 0, failed for anything else with its reason.
CascadeOutcome run_mux_retire_session(const std::string& mux_session, const std::string& harness,
                                      const std::string& session_id);

/// The "native-stop" effect of a process stop: "confirmed-removed" when
/// confirmed, else "failed", with `detail`, stamped now.
receipt::EffectRecord stop_outcome_effect(bool confirmed, std::optional<std::string> detail);

/// Registers `apply_active_surface_removal` as the registry's active-surface remover.
void install_surface_remover();

}  // namespace jiv::gc_native
