#pragma once
// Fleet-level blocks of the intel report, computed over the session rows the
// fold driver kept. Nothing here reads files; only the hourly block reads the
// clock, once, for the zone offset it names.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "intel/records/records.h"

namespace jiv::intel_insights {

using intel::SessionRow;
using json_text::Json;

/// The operator's reply delays: for each turn time, seconds since the latest
/// assistant time at or before it (ascending `assistant_times`), kept when
/// between 2 and 3600 inclusive, truncated to whole seconds.
std::vector<std::uint64_t> response_gaps(const std::vector<std::int64_t>& turn_times,
                                         const std::vector<double>& assistant_times);

/// The `response_time` block: n, median, 90th percentile and seven buckets.
Json response_time(const std::vector<SessionRow>& rows);

/// The `activity` block: tokens, tool errors and languages of measured rows,
/// lines of every row that has them, interruptions, unmeasured rows by harness.
Json activity_totals(const std::vector<SessionRow>& rows);

/// True when the counters show a keepalive turn and nothing else but harness turns.
bool is_keepalive_only(const std::map<std::string, std::uint64_t>& counters);

/// The middle of the sorted counts, the upper one of an even count; none when empty.
std::optional<std::uint64_t> median_of(std::vector<std::uint64_t> values);

/// What `--sample` asked for: a count, or every eligible session.
struct SampleRequest {
  bool all = false;
  std::uint64_t n = 0;  ///< when not `all`
};

/// The eligible and sampled counts; both absent without a request.
struct SampleCounts {
  std::optional<std::uint64_t> eligible;
  std::optional<std::uint64_t> sampled;
};

/// The rows the fold driver dropped before the blocks.
struct DropCounts {
  std::uint64_t keepalive_only = 0;
  std::uint64_t self = 0;
};

/// Marks every row of a sampled session: witnessed eligible sessions always,
/// then the others in pick order up to the request.
SampleCounts mark_sampled(std::vector<SessionRow>& rows, const std::optional<SampleRequest>& request);

/// The candidates in BLAKE3 order of their ids (ties by id), the first `n` when
/// `limited`, else all.
std::set<std::string> pick_sample(std::vector<std::string> candidates, bool limited, std::uint64_t n);

/// Sessions with operator turns whose transcripts are still live, with their
/// largest turn count, by count descending then id.
std::vector<std::pair<std::string, std::uint64_t>> held_out_live(const std::vector<SessionRow>& rows);

/// The pick order as the report names it.
inline constexpr const char* kSampleRank = "witnessed-turns-first, then blake3(session_id)";

/// The `populations` block.
Json populations(std::uint64_t transcripts, const DropCounts& dropped, const std::vector<SessionRow>& rows,
                 const SampleCounts& counts);

/// The `sample` block of a requested sample.
Json sample_block(const SampleRequest& request, const std::vector<std::pair<std::string, std::uint64_t>>& held_out);

/// One (local day, harness) accumulator of `daily`.
struct DailyCell {
  std::optional<std::uint64_t> output_tokens;
  std::uint64_t sessions = 0;
  std::uint64_t operator_turns = 0;
  std::uint64_t tool_use = 0;
};

/// The day rows in (day, harness) order, and how many rows had no readable start.
struct Daily {
  Json rows = Json::array();
  std::uint64_t undated = 0;
};
Daily daily(const std::vector<SessionRow>& rows);

/// The `hours` block: operator turns by local hour, with the zone offset now.
Json hours(const std::vector<SessionRow>& rows);
/// The same with the instant whose offset is named given (Unix seconds).
Json hours_at(const std::vector<SessionRow>& rows, std::int64_t now);

/// "+HH:MM", with ":SS" only when the offset has seconds.
std::string offset_text(long offset_secs);

/// The `parallel` block: pairs of sessions whose operator turns interleave
/// within 1800 s windows.
Json parallel(const std::vector<SessionRow>& rows);

}  // namespace jiv::intel_insights
