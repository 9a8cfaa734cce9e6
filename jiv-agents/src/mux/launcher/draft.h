#pragma once
// The draft's own operations besides prompt editing: extra-flag pills and the
// three pill flags that set draft fields, effort cycling, the worktree box, the
// free portal seat, the clean-up of pins the harness does not offer, and the
// launch request a draft becomes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/launcher/launcher.h"
#include "mux/records/records.h"

namespace jiv::client::agent_launcher {

/// Adds a flag; "--effort", "--model" and "--harness" set a draft field instead.
void add_pill(Launcher& l, std::string flag, bool takes_value);
/// Turns the prompt's last word into a pill when it is "--" and more.
void commit_verbatim_pill(Launcher& l);
/// Ends value entry: the typed text becomes the last pill's value or the pending flag's field.
void finalize_pill_value(Launcher& l);
/// True when a "--force" pill is set; it becomes the request's own force flag.
bool has_force_pill(const std::vector<Pill>& pills);
/// The extra argv of the pills, "--force" left out.
std::vector<std::string> pill_argv(const std::vector<Pill>& pills);
/// ("--name <name>") gives ("--name", true); text without " <" takes no value.
std::pair<std::string, bool> split_flag_entry(std::string_view text);
/// Steps the effort through the harness default and the harness's efforts.
void cycle_effort(Launcher& l, int32_t step, const CatalogSlot& slot);
/// Flips the worktree box (never under a "never" policy).
void toggle_worktree(Launcher& l, const CatalogSlot& slot);
/// The lowest seat 0..255 no agent row holds; 0 when all are taken.
uint8_t next_free_portal(const std::vector<std::optional<uint8_t>>& seats);
/// Clears the model, provider, effort and mode the chosen harness does not offer.
void clear_unoffered_pins(LaunchDraft& d, const CatalogSlot& slot);
/// The draft as a launch request (extra flags, worktree, branch and force left for submit).
proto::AgentLaunchRequest request_of(const LaunchDraft& d, uint64_t request_id);

}  // namespace jiv::client::agent_launcher
