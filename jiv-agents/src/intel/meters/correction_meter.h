#pragma once
// The correction meter of a lead's own transcript: how many of its mistakes it
// caught itself and how many the operator caught, per compaction window. Its
// reading is not built yet beyond the cases that need no counting (no
// transcript, a harness without compaction windows); its page line and its data
// fields follow the reading's shape.

#include <string>
#include <variant>

#include "base/json_text/json_text.h"
#include "checkin/records/own_transcript.h"

namespace jiv::correction_meter {

/// The reading of the calling session's transcript, or a failure text.
std::variant<json_text::Json, std::string> r_correction_meter();

/// The reading of the own transcript already found (or why there is none).
std::variant<json_text::Json, std::string> r_correction_meter_of(const lead_checkin::TranscriptOutcome& transcript);

/// Sets `self_caught_window`, `operator_caught_window` and `correction_windows`
/// of `data` from the reading's members of those names (null where it lacks one).
void add_data(const json_text::Json& reading, json_text::Json& data);

/// The page's one "self_correction: …" line of a reading (null when absent).
std::string render_line(const json_text::Json& reading);

}  // namespace jiv::correction_meter
