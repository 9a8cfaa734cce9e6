#pragma once
// The words of every hold and keep the sweep files, the age a hold reports,
// and the one-line evidence text a retirement carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attribution/node_route/node_route.h"
#include "gc/hold/hold.h"
#include "gc/sweep/keep_reason.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_sweep {

/// The hold reason words.
namespace hold_reason {
inline constexpr std::string_view kNoProvenance =
    "no provenance: no source resolved a node (sessions, registry, name, transcript)";
inline constexpr std::string_view kSourcesDisagree = "sources disagree";
inline constexpr std::string_view kPlanningUnfinished = "planning assignment not finished by this session";
inline constexpr std::string_view kTranscriptUnresolved = "transcript unresolved";
inline constexpr std::string_view kOpenDoRow = "open do row on done node";
inline constexpr std::string_view kOpenPr = "open pr";
inline constexpr std::string_view kDeadOpenWork = "dead open work";
inline constexpr std::string_view kLiveClaim = "live claim held";
inline constexpr std::string_view kProbeUnread = "probe unread";
inline constexpr std::string_view kNeedsLiveStop = "needs live stop";
inline constexpr std::string_view kStopRefused = "stop refused";
}  // namespace hold_reason

/// The hold details the sweep's own stop checks write.
namespace hold_detail {
inline constexpr std::string_view kNoDeathEvidenceDryRun =
    "no terminal roster state and no dead pid; a dry run does not promise a stop it cannot prove";
inline constexpr std::string_view kPanePidRunning =
    "pane pid is running; a dry run does not promise a kill it cannot prove";
inline constexpr std::string_view kClaudeStopUnconfirmed =
    "no death evidence (no terminal roster state, no dead pid) and the stop did not confirm; row kept for retry";
inline constexpr std::string_view kAbsenceIsNotQuiet = "absence is not quiet";
}  // namespace hold_detail

/// "stop refused" and "needs live stop": a release of one matches the other.
bool stop_class(std::string_view reason);

/// How long a held row has been quiet or alive, and what that was measured from.
struct HoldAge {
  std::optional<std::int64_t> age_s;
  std::string basis;  ///< "transcript quiet", "row created" or "unmeasured"
  bool operator==(const HoldAge&) const = default;
};

/// The probe's seconds when it answered; else `now` minus `created_at`
/// (a future one counts 0); else unmeasured.
HoldAge hold_age(std::optional<std::int64_t> probe_age_s, std::string_view created_at, std::int64_t now);

/// A hold as the sweep makes it: never escalated.
Hold make_hold(std::string id, std::string_view reason, std::string detail, const HoldAge& age);

/// The hold a keep reason files, as (reason, detail); none for a keep without one.
std::optional<std::pair<std::string, std::string>> keep_hold(const gc::KeepReason& keep);

/// The "probe unread" detail of a row whose re-probe answered nothing: `report`
/// is the row's inside-leg report, `fresh` the one the re-read registry holds
/// for it (none when it could not be read, lacks the row or the report).
std::string probe_unread_detail(const std::optional<state::InsideLegReport>& report,
                                const std::optional<state::InsideLegReport>& fresh, std::uint64_t now);

/// What a retirement's evidence text is composed from.
struct RetireEvidence {
  std::vector<std::string> nodes;  ///< the nodes the verdict names
  std::optional<node_route::NodeSource> source;
  std::vector<node_route::NodeSource> agreeing;
  std::vector<std::string> merge_statuses;
  /// One node: its status, and the verdict's (node, status) pairs.
  std::string status;
  std::vector<std::pair<std::string, std::string>> node_statuses;
  /// The node's planning record, as the row's session stands in it.
  struct Planning {
    bool closed_by_session = false;
    bool plan_written_by_session = false;
    bool turn_ended_without_plan = false;
  };
  std::optional<Planning> planning;
  std::optional<std::string> live_peer;  ///< "{name} (created {created_at})"
  /// A terminal harness state and the source that reported it.
  std::optional<std::pair<std::string, std::string>> terminal;
  std::optional<std::string> release_basis;  ///< put in front of the text
  bool stop_unconfirmed = false;              ///< a released stop hold's stop did not confirm
  std::optional<std::int64_t> pr_unread;      ///< the PR the open-PR guard could not read
};

/// The one-line evidence text of a retirement.
std::string retirement_evidence(const RetireEvidence& evidence);

}  // namespace jiv::gc_sweep
