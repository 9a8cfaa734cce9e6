#pragma once
// Why autonomous sessions stalled, after the fact: the stall events of a time
// window, read from one or more journals, sorted into a fixed registry of
// causes and counted per cause.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/query.h"

namespace jiv::stalls {

using Json = json_text::Json;

/// The causes in their output order.
inline constexpr std::array<std::string_view, 9> kCauses = {
    "gh_secondary_limit", "gh_budget_refusal", "gh_timeout",       "graphql_standdown", "codex_sandbox",
    "claude_classifier",  "noprogress_ci_red", "noprogress_other", "unattributed",
};

/// The event types a stall can come from.
inline constexpr std::array<std::string_view, 5> kStallTypes = {
    "loop_check", "loop_check_gh_error", "loop_check_graphql_standdown", "termination", "sandbox_denial",
};

/// The usage text of the verb.
inline constexpr std::string_view kUsage =
    "stalls --events <journal.jsonl> [--events ...] [--since 7d|ISO] [--until ISO] [--json]";

/// The members of an event's `data` the causes are told by.
inline constexpr std::array<std::string_view, 9> kDataKeys = {
    "reason", "ci", "red_check", "harness", "class", "outcome", "stderr_tail", "rate_limit_class", "waited_on",
};
/// Indices into kDataKeys.
enum DataKey : std::size_t { kReason, kCi, kRedCheck, kHarness, kClass, kOutcome, kStderrTail, kRateLimitClass, kWaitedOn };

/// One event of a run.
struct Row {
  std::optional<std::string> day;  ///< UTC "%Y-%m-%d" of `at`
  std::optional<std::string> type;
  std::optional<std::string> session;
  std::optional<std::string> node;
  /// The string members named in kDataKeys of the envelope's `data` object.
  std::array<std::optional<std::string>, kDataKeys.size()> fields;
  std::optional<time_text::Clock::time_point> at;

  /// The row of one event envelope (its time from `ts`, else `timestamp`).
  static Row from_event(const Json& event);
};

/// The aggregate of one cause.
struct CauseRow {
  std::optional<std::string> first, last;
  std::set<std::string> sessions, nodes;
  std::uint64_t rows = 0;
  std::map<std::string, std::uint64_t> detail;
};

/// Every registry cause with an empty aggregate.
std::map<std::string, CauseRow> empty_table();

/// The stable order of the rows: timed rows first, ascending, then the rest as read.
void sort_rows(std::vector<Row>& rows);

/// The red verdict of a CI text: the failing check after "FAILURE:", else
/// `red_check` (or "unknown") for a bare "FAILURE"; none when CI was not red.
std::optional<std::string> red_ci(std::string_view ci, const std::optional<std::string>& red_check);

/// The store query of one journal: the stall types within both bounds, inclusive.
event_store::EventQuery window_query(std::int64_t since_ms, std::int64_t until_ms);

/// The rows of the kept events of the journals (each distinct event once, in
/// first-seen order) and the count of lines and journals that could not be used.
struct ReadOut {
  std::vector<Row> rows;
  std::uint64_t skipped = 0;
};
ReadOut read_rows(const std::vector<std::filesystem::path>& journals, std::int64_t since_ms, std::int64_t until_ms);

/// The cause table and the run-wide NoProgress counts.
struct Folded {
  std::map<std::string, CauseRow> causes = empty_table();
  std::uint64_t noprogress_total = 0;
  std::uint64_t joined = 0;
};
/// Classifies and counts sorted rows.
Folded fold_rows(const std::vector<Row>& sorted);

/// "a=1,b=2": a cause's detail entries in key order.
std::string detail_text(const CauseRow& c);
/// One cause's JSON object.
Json cause_json(std::string_view cause, const CauseRow& c);

/// The text form: the window line, the header and one line per cause.
std::string print_table(const Folded& f, std::string_view since_text, std::uint64_t skipped);
/// The JSON form: since, malformed_lines, noprogress and the nine causes.
Json table_json(const Folded& f, std::string_view since_text, std::uint64_t skipped);

/// The whole verb; the exit code.
int run_stalls(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
/// The verb on the process's streams.
int run_stalls(const std::vector<std::string>& args);

}  // namespace jiv::stalls
