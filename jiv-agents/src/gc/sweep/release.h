#pragma once
// The operator's release of one held row: which holds a release may push
// through, whether the row's hold is still the one the dry run showed, the
// refusal sentences, and the settling of a released open do row.

#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "gc/sweep/keep_reason.h"
#include "gc/sweep/stale_do.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::gc_sweep {

/// A release of the hold a dry run filed for one row.
struct Release {
  std::string handle;  ///< the row id: `short_id` when not empty, else `name`
  std::string reason;
  std::string detail;

  /// Both of the stop class, whatever the details; else reason and detail equal byte for byte.
  bool matches(std::string_view reason, std::string_view detail) const;
};

/// The four holds a release can push through.
enum class ReleaseKind { None, OpenDoRow, Stop, TranscriptUnresolved, Planning };

/// The kind of hold `release` names; None for any hold a release overrides nothing of.
ReleaseKind release_kind(const Release& release);

/// Whether the release names `row`: its handle equals the row id byte for byte.
bool release_targets(const Release& release, const state::RegistryEntry& row);

/// "None", or "Some(" and the reason's diagnostic form and ")".
std::string keep_reason_option(const std::optional<gc::KeepReason>& keep);

/// "{id}: release refused: hold changed from {released} ({detail}) to {reason} ({detail})".
std::string release_refused_hold(std::string_view id, const Release& release, std::string_view reason,
                                 std::string_view detail);

/// "{id}: release refused: hold changed from {released} ({detail}) to {keep reason option}".
std::string release_refused_keep(std::string_view id, const Release& release,
                                 const std::optional<gc::KeepReason>& keep);

/// "{id}: release refused: the open do row on {node} is not fillable: {why}".
std::string release_refused_unfillable(std::string_view id, std::string_view node, std::string_view why);

/// Settles the released open do row of `session_id` on `node` (the session
/// compared without ASCII case): the write is tried five times, 250 ms apart.
/// The error says why the row is not fillable.
Result<void, std::string> settle_released_do_row(const paths::AgentsHome& home, std::string_view node,
                                                 std::string_view session_id);
Result<void, std::string> settle_released_do_row_with(const paths::AgentsHome& home, std::string_view node,
                                                      std::string_view session_id, const SettleSteps& steps);

}  // namespace jiv::gc_sweep
