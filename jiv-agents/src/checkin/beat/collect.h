#pragma once
// The collector of one check-in beat: every reading the page and the data
// document are built from, filed under its fixed name in its fixed place, each
// reader's failure kept as that reading's text so no reader can stop the beat.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/records/records.h"

namespace jiv::lead_checkin {

/// The names of the readings, in collection order.
inline constexpr std::array<std::string_view, 32> kReadingNames = {
    "user_notes",     "board",           "blueprint",  "escalations",   "blocked_child",    "org",
    "territory",      "peer_blocked",    "state_root_drift", "capacity", "telemetry",       "machine",
    "workers",        "watch_expiry",    "answered",   "quiet_workers", "team",             "posture",
    "refusal_rate",   "pushback",        "subagents",  "wake_meter",    "correction_meter", "drain",
    "held",           "repeated_asks",   "skill_drift", "main_ci",      "control_plane",    "self_hold",
    "parked",         "prompt_parked",
};

/// The failure text of a reading whose reader this program does not carry yet.
inline constexpr std::string_view kReaderNotBuilt = "not built into this jiv-agents yet";

/// The beat's 32 readings, in the order of `kReadingNames`, whatever fails.
/// `previous_ts` is the `ts` of the scope's previous `lead_checkin` row, when
/// there is one. Never fails; a reader's only other output is a warning on
/// standard error.
std::vector<Reading> collect_readings(const Ctx& ctx, const Beat& beat, const std::optional<std::string>& previous_ts);

/// The user notes of a team hand-off document's text: the lines of its user
/// block, each ended by a line feed; null when the block holds only the
/// placeholder; the failure text when no line opens the block.
ValueOrError user_notes_of_text(std::string_view text);

/// Whether a user block's text is the placeholder the document template writes
/// (compared with every white-space character removed).
bool is_user_placeholder(std::string_view notes);

}  // namespace jiv::lead_checkin
