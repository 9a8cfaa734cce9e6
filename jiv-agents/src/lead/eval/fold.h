#pragma once
// A lead's transcript folded into evaluation windows, one per stretch between
// compaction boundaries, and the fold record rendered from it. A grader reads
// the record to see whether the lead degrades once it passes its compaction
// ceiling. The fold streams the transcript a row at a time, with no size cap,
// and reads files only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/regex/regex_engine.h"
#include "base/result/result.h"
#include "lead/hygiene/lead_hygiene.h"
#include "session/truth/session_activity.h"

namespace jiv::provenance {
struct BusIndex;
}
namespace jiv::operator_witness {
class SubmitIndex;
}

namespace jiv::lead_eval {

using Counts = std::map<std::string, std::uint64_t>;

/// One evaluation window.
struct Window {
  std::uint64_t n = 1;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> summary;
  std::uint64_t tool_calls = 0;
  Counts tools;
  Counts buckets;
  Counts by_class;
  /// Codex: the running token totals at the window's first counted row.
  std::optional<session_activity::Tokens> token_baseline;
  session_activity::ActivityFold activity_fold;
  session_activity::Activity activity;

  static Window make(std::uint64_t n, std::optional<std::string> start);
  /// The window object of the fold record.
  json_text::Json json() const;
};

struct TypedTurn {
  std::string ts;
  std::string klass;  ///< "operator" or "unknown"
  std::string text;   ///< the first 200 characters
};

struct RepeatedRefusal {
  std::string lead;
  std::uint64_t count = 0;
  std::set<std::uint64_t> windows;
};

struct Fold {
  std::string session;
  std::filesystem::path transcript;
  std::string harness;
  std::optional<std::string> since, until;
  std::int64_t compaction_ceiling = 0;
  std::vector<Window> windows;
  std::vector<lead_hygiene::Entry> entries;
  std::vector<TypedTurn> typed_turns;
  std::vector<json_text::Json> merges, spawns, team_moves;
  Counts verbs;
  std::map<std::string, RepeatedRefusal> repeated_refusals;
  json_text::Json subagents;
  std::optional<std::string> first_row_ts;
  /// The session's "lead_checkin" events, attached by the caller before the record is rendered.
  std::vector<json_text::Json> checkins;
};

/// What a fold reads beside the transcript: the bounds (RFC 3339 texts; one that
/// does not parse does not filter) and the compaction ceiling.
struct FoldRequest {
  std::string session;
  std::string harness;
  std::filesystem::path transcript;
  std::optional<std::string> since, until;
  std::int64_t compaction_ceiling = 0;
};

/// Folds one transcript. Each operator turn bound uses up one submit of the
/// index, for the rest of the run.
Result<Fold, std::string> fold_transcript(const FoldRequest& request, const provenance::BusIndex& bus,
                                          operator_witness::SubmitIndex& submits);

/// A Claude row's message text: "/message/content" as a string, or the string
/// "text" members of its array joined without a separator.
std::string row_text(const json_text::Json& row);
/// Records a tool result's refusal buckets in the window at `window` and in the
/// fold's repeated refusals.
void note_refusal_text(Fold& fold, std::size_t window, std::string_view text);
/// The summary of the subagent transcripts in "{session}/subagents" beside the transcript.
Result<json_text::Json, std::string> fold_subagents(const std::filesystem::path& transcript, const std::string& session);
/// The pattern of the system's own verbs a lead runs, compiled once per process.
const regex::Regex& jiv_verb();

/// The fold record, every key in its fixed order; never fails.
json_text::Json fold_json(const Fold& fold);
/// Hours from start to end (0.0 when either is missing, does not parse, or end is before start).
double span_hours(const std::optional<std::string>& start, const std::optional<std::string>& end);
/// {"errors", "tool_calls"} summed over the windows.
json_text::Json bound_counts(const std::vector<const Window*>& windows);

}  // namespace jiv::lead_eval
