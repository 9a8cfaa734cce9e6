#pragma once
// Notes are stale against a plan when some were written after the plan last
// was: the plan has not absorbed them. The freshness report asks this for one
// node and one plan file.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::note_stale {

/// The time of one note record: the first of `ts`, `updated_at`, `created_at`
/// that is text, read as RFC 3339 or as an offset-less stamp taken as UTC.
std::optional<std::string> note_time(const json_text::Json& record);

/// The report for `reference` against the plan at `plan`: `node`, `plan`,
/// `stale`, `basis`, `plan_written_at`, `newer_notes`, `newest_note_at`, or the
/// `stale` null form with a `reason`; "plan not found: {plan}" when the plan is
/// not a regular file.
Result<json_text::Json, std::string> stale_report(const std::filesystem::path& graph_path,
                                                  std::string_view reference, const std::filesystem::path& plan);

/// The `stale` command of the notes verb: the report printed (a line, or
/// compact JSON); 2 when an argument is missing, the tracker is external or the
/// plan is not a file, else 0.
int run_stale(const std::filesystem::path& graph_path, const std::optional<std::string>& reference,
              const std::optional<std::filesystem::path>& plan, bool json);

}  // namespace jiv::backlog::note_stale

namespace jiv::backlog::note_stale {

/// An instant written as RFC 3339 (any offset), or failing that as a date, `T`,
/// a time and an optional fraction with no offset, taken as UTC.
std::optional<std::chrono::system_clock::time_point> parse_instant(std::string_view text);

}  // namespace jiv::backlog::note_stale
