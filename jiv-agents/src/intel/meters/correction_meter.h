#pragma once
// The correction meter of a lead's own transcript: per compaction window, how
// many of its mistakes it caught itself, how many the operator caught, how many
// another agent prompted, and the operator's interrupts and rejected tool calls.
// Only Claude Code rows mark compaction boundaries; other harnesses read as
// unmeasured. Every reading rereads the whole transcript.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_text/json_text.h"
#include "checkin/records/own_transcript.h"

namespace jiv::correction_meter {

/// The counts of one compaction window.
struct Window {
  std::uint64_t self_caught = 0;
  std::uint64_t operator_caught = 0;
  std::uint64_t peer_caught = 0;
  std::uint64_t interrupts = 0;
  std::uint64_t rejects = 0;

  /// {window, self_caught, operator_caught, peer_caught, interrupts, rejects}.
  json_text::Json row(std::uint64_t number) const;
};

/// The reading of the calling session's transcript, or a failure text.
std::variant<json_text::Json, std::string> r_correction_meter();

/// The reading of the own transcript already found (or why there is none).
std::variant<json_text::Json, std::string> r_correction_meter_of(const lead_checkin::TranscriptOutcome& transcript);

/// The measured reading of a Claude Code transcript's text.
json_text::Json reading_of_claude(std::string_view transcript);

/// A row's turn text trimmed, its reminder blocks removed, trimmed again.
std::string cleaned_text(const json_text::Json& row);

/// Adds the row's erroring tool results that read as a user rejection to the
/// window's `rejects`.
void count_rejects(const json_text::Json& row, Window& window);

/// Whether an operator's cleaned text corrects the lead.
bool is_operator_correction(std::string_view text);

/// Sets `self_caught_window`, `operator_caught_window` and `correction_windows`
/// of `data` from the reading's members of those names (null where it lacks one).
void add_data(const json_text::Json& reading, json_text::Json& data);

/// The page's one "self_correction: …" line of a reading (null when absent).
std::string render_line(const json_text::Json& reading);

}  // namespace jiv::correction_meter
