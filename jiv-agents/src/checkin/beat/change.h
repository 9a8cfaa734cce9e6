#pragma once
// What changed since the lead's previous beat: the previous row, the compared
// keys an older row lacks, the derived line and the line the beat keeps.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/records/records.h"

namespace jiv::lead_checkin {

/// The document keys compared between beats, in order.
inline constexpr std::array<std::string_view, 11> kDiffKeys = {
    "open_prs",    "free_claim_no_driver", "blocked",  "escalations_open",  "escalations_overdue", "owned_active",
    "live_workers", "undelivered",         "held_open", "blueprint_running", "blueprint_ceiling"};

/// The previous beat's row (none when there is none) and the note: empty unless
/// the lookup failed, then its failure text.
struct PreviousRow {
  std::optional<Json> row;
  std::string note;
};

/// The newest earlier loop beat of the scope (of `holder` first, when given) in
/// the beat's journals.
PreviousRow previous_row(const Ctx& ctx, const std::optional<std::string>& holder);

/// The previous document of a row: its "data" member, or null when it has none.
const Json* previous_data(const std::optional<Json>& row);

/// The compared keys `previous` has no member for, in key order (a null member
/// counts as present; a non-object lacks all).
std::vector<std::string_view> missing_diff_keys(const Json& previous);

/// The change line of `data` against the previous document (null when there is
/// none), or why nothing can be said.
std::string derive_change(const Json* previous, const Json& data, std::string_view note);

/// Inserts "diff" (the derived line) and "change" (the lead's own trimmed text
/// when not blank, except a "no change" that would hide a drifted posture) into
/// `data`, and answers the chosen line.
std::string finish_change(const std::string& derived, const std::optional<std::string>& change, Json& data);

}  // namespace jiv::lead_checkin
