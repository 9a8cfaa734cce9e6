#pragma once
// The steps of an agent removal around the row's removal: the evidence that
// the harness side is gone, the Claude stop, the refusal wordings, the
// tombstone stamp, the lead manifest and the worktree.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "daemon/probes/host_probes.h"
#include "drivers/claude/agents_listing.h"
#include "registry/row/registry_entry.h"

namespace jiv::daemon::rm_teardown {

/// A pane probe: (mux session, pane id) -> answer.
using PaneProbeFn = std::function<PaneProbe(const std::string&, uint64_t)>;

/// True only when the row has a mux reference and the probe answers absent.
bool pane_provably_absent(const std::optional<state::MuxRef>& mux, const PaneProbeFn& probe);

/// The key a Claude stop is asked with: `short_id`, else a non-blank `harness_session_id`.
std::optional<std::string> stop_key(const state::RegistryEntry& row);

/// `claude stop <id>` bounded to 15 seconds; true only for exit 0 within the bound
/// (an id that could read as an option is never passed).
bool claude_stop_confirmed(const std::string& id);

/// `claude rm <short id>` in the configuration directory the job must be removed from.
std::optional<std::string> run_claude_rm(const std::string& short_id);

/// The refusal of removing a live Claude background row that is not proven gone.
std::string live_row_refusal(const std::string& name, const std::string& row_id, bool row_id_missing, bool list_read,
                             bool still_present, const std::string& warnings);

/// What the tombstone step wrote, so a removal that does not go through can take it back.
struct StampedTombstone {
  std::string session_id;
  std::string name;
  int64_t from = 0;  ///< the clock before the write
  int64_t to = 0;    ///< the clock after it
};

/// Records the removal in rm_tombstones.json before the row goes (the wake name
/// instead when that fails). Never fails; answers what it wrote, if anything.
std::optional<StampedTombstone> stamp_removed_session_tombstone(const std::filesystem::path& agents_home,
                                                                const state::RegistryEntry& row);

/// Takes back the tombstone `stamp` wrote; a failure is one line on standard error.
void withdraw_tombstone(const std::filesystem::path& agents_home, const StampedTombstone& stamp);

/// Deletes the row's lead manifest unless it names another session.
void cleanup_lead_manifest(const state::RegistryEntry& row);

/// The worktree step: the bytes under a linked `cwd` measured before it is taken, and the take's receipt.
struct WorktreeStep {
  std::optional<uint64_t> reclaimed_bytes;
  std::optional<std::string> receipt;
};
WorktreeStep take_worktree(bool linked, const state::RegistryEntry& row);

}  // namespace jiv::daemon::rm_teardown
