#pragma once
// The evals trend readings of the eval history: the history's rows, the per-task
// report with its regression alarm, the trend of the last two stale windows, the
// one-line health summary (the backlog health report's entry point), the cohort
// scores, the variant comparison, the qualification report and the
// `evals-trend` verb that prints them.

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "evals/trend/orderings.h"

namespace jiv::evals_trend {

/// Rows as references into a list that outlives them.
using RowRefs = std::vector<const Row*>;

/// References to every row of `rows`, in order.
RowRefs refs_of(const std::vector<Row>& rows);

/// The rows of the history at `path` in file order: with `variant`, only the
/// lines whose variant (a line without one is "baseline") equals it; with
/// `last_k`, only the last K of those. An unreadable history has no rows.
std::vector<Row> read_rows(std::string_view path, const std::optional<std::string>& variant,
                           std::optional<std::uint64_t> last_k);

/// The rows by task id in increasing byte order, each task's rows in the order given.
std::map<std::string, RowRefs> group_by_task(const RowRefs& rows);

/// The rows with a `ts` in (start, end], in order.
RowRefs window_rows(const std::vector<Row>& rows, Instant start, Instant end);

/// `ref` moved back by `times` windows of `days` days of 86,400 seconds; none
/// when the span or the instant falls outside what an instant can hold.
std::optional<Instant> days_before(Instant ref, std::int64_t days, int times);

/// One statistic per task, in increasing task id, over each task's trailing run
/// of its newest tier.
std::vector<TaskStat> stats(const RowRefs& rows);
std::vector<TaskStat> stats(const std::vector<Row>& rows);
/// `stats` of the rows with a `ts` in (start, end].
std::vector<TaskStat> stats_window(const std::vector<Row>& rows, Instant start, Instant end);

/// Expected attempts per task, as `--planned` gives them.
using Planned = std::map<std::string, std::uint64_t>;

/// The report document of the rows (baseline, after the last-K cut). The stale
/// window (ref − days, ref] must be representable (see `days_before`).
Json report_fold(const std::vector<Row>& rows, std::int64_t stale_days, Instant ref, bool graduate,
                 std::uint64_t streak, const Planned* planned);
/// The report's text form.
std::string report_text(const Json& report);
/// 4 when the report raises its regression alarm, else 0.
int report_exit_code(const Json& report);

/// The trend document and its list of regressed regression-tier tasks.
struct Trend {
  Json document;
  std::vector<std::string> regressed;
};
/// The trend of the rows (baseline, no cut) over the windows of `days` days
/// before `ref`; both windows' bounds must be representable.
Trend trend_fold(const std::vector<Row>& rows, std::int64_t days, Instant ref);
/// The trend's text form.
std::string trend_text(const Json& trend);

/// The health summary of the history at `history_path` over the last
/// `window_days` days at `ref`. A window whose bounds an instant cannot hold
/// reads as an empty one.
Json summary_payload(std::string_view history_path, std::int64_t window_days, Instant ref);
/// The same, at `now_ms` milliseconds since the epoch.
Json summary_payload(std::string_view history_path, std::int64_t window_days, std::int64_t now_ms);
/// The summary as one compact line.
void print_summary(std::ostream& out, std::string_view history_path, std::int64_t window_days, Instant ref);

/// The [lo, hi] 95% interval of a pass rate from `passes` of `n` attempts,
/// read from 2000 seeded resamples; [0.0, 0.0] when n is 0.
std::array<double, 2> pass_rate_ci95(std::uint64_t n, std::uint64_t passes);
/// The score of one cohort's rows; `prices` null when none were given.
Json cohort_score(const RowRefs& rows, const Json* prices);
/// {"cohorts": {cohort: score}} in increasing cohort name.
Json cohort_fold(const std::vector<Row>& rows, const Json* prices);
/// The cohort document's text form, one line per cohort.
std::string cohort_text(const Json& cohorts);

/// Whether `variant` names something `--compare` can compare: "baseline", or
/// "v" and at least one ASCII digit.
bool valid_compare_variant(std::string_view variant);
/// The baseline against `variant`, each side on its modal bank revision.
Json compare_variants(const std::vector<Row>& rows, const std::string& variant);
/// The comparison's text form.
std::string compare_text(const Json& comparison);

/// The qualification projection of the baseline history against the manifest
/// at `manifest_path`, printed on `out`; its exit code, or 2 (with the reason
/// on `err`) when the manifest cannot be read or is not JSON.
int qualification_report(std::ostream& out, std::ostream& err, std::string_view history_path,
                         std::string_view manifest_path, bool json, std::optional<std::uint64_t> last_k);

/// Where the verb writes and how it reads its request.
struct Io {
  std::ostream& out;
  std::ostream& err;
  /// The request of a call without words, or why it could not be read.
  std::function<Result<std::string, std::string>()> request;
  /// The current time.
  std::function<Instant()> now;
};

/// The `evals-trend` verb over the words after it; the exit code.
int run_evals_trend(const std::vector<std::string>& args, const Io& io);
/// The same on the process's own streams and clock.
int run_evals_trend(const std::vector<std::string>& args);

}  // namespace jiv::evals_trend
