#pragma once
// Staging the retirement of one registry row: the receipt is written before
// anything is touched, the session's process is stopped with proof, its harness
// surface and mux membership are retired, and each effect is recorded in the
// receipt. Only a staged row can be committed; a row whose effects cannot be
// proven stays registered.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "registry/receipt/receipt.h"
#include "registry/row/registry_entry.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::pane_stop {
struct PaneStop;
}

namespace jiv::gc_sweep {

/// The receipts one sweep pass staged, by row name; the commit reads them.
using StagedReceipts = std::map<std::string, receipt::ReapReceipt>;

/// A row whose retirement is staged.
struct StagedRetirement {
  std::optional<std::string> note;  ///< a dry run's "active-surface removal was not evaluated"
};

/// Why a row's retirement was not staged.
struct RetireRefusal {
  enum class Kind { StopNotConfirmed, EffectNotConfirmed, ReceiptFailed, OpenWork, GraphUnreadable, NeedsLiveStop };
  Kind kind = Kind::StopNotConfirmed;
  std::string text;  ///< empty for GraphUnreadable; the node id for OpenWork

  std::string message() const { return text; }
};

/// Whether the row's process is confirmed stopped.
using StopFn = std::function<bool(const state::RegistryEntry& row)>;
/// Kills a mux pane: true when delivered, false when it was already gone, or the error.
using MuxKillFn = std::function<Result<bool, std::string>(const std::string& session, std::uint64_t pane_id)>;
/// One surface effect of a retirement.
using CascadeFn = std::function<receipt::CascadeOutcome(const state::RegistryEntry& row)>;
/// Stops a pane-hosted row with proof.
using PaneStopFn = std::function<pane_stop::PaneStop(const state::RegistryEntry& row)>;

/// Stages one row: open work, receipt, (in a live run) first write, process
/// stop, active surface, mux member, resume evidence, final write. `nodes` are
/// the backlog rows the sweep read (none: the receipt carries no node record).
/// Changes `staged` only on success; writes the receipt only in a live run.
Result<StagedRetirement, RetireRefusal> stage_session_retirement(
    const paths::AgentsHome& home, const state::RegistryEntry& row, const std::vector<json_text::Json>* nodes,
    bool dry_run, bool no_stop_evidence, bool open_work_waived, const StopFn& stop, const MuxKillFn& mux_kill,
    const CascadeFn& active_surface, const CascadeFn& mux_member, StagedReceipts& staged);

/// The same with the pane stop supplied.
Result<StagedRetirement, RetireRefusal> stage_session_retirement_with(
    const paths::AgentsHome& home, const state::RegistryEntry& row, const std::vector<json_text::Json>* nodes,
    bool dry_run, bool no_stop_evidence, bool open_work_waived, const StopFn& stop, const MuxKillFn& mux_kill,
    const CascadeFn& active_surface, const CascadeFn& mux_member, StagedReceipts& staged,
    const PaneStopFn& pane_stop);

/// The sweep's stop of a row's process: the confirmed Claude stop for a
/// background Claude row, the pane kill for a row in a mux pane, else the
/// worker stop on a thread of its own. True only when confirmed.
bool stop_row_process(const std::filesystem::path& agents_home, const state::RegistryEntry& row);

/// A pane kill's outcome in the words of the receipt.
struct MuxPaneStop {
  std::string detail;
  bool confirmed = false;
};

/// Kills the row's mux pane: "mux pane {session}:{pane} killed", "... already
/// absent" (both confirmed) or "... kill failed: {error}".
MuxPaneStop mux_pane_kill_stop(const state::MuxRef& mux, const MuxKillFn& kill);

/// The "resume-evidence" effect of a receipt: "no-resume-form" without a resume
/// form, "transcript-present" when one listed transcript can be found on disk,
/// else "no-transcript". Changes nothing.
receipt::EffectRecord resume_evidence_effect(const receipt::ReapReceipt& receipt);

}  // namespace jiv::gc_sweep
