#pragma once
// The row selections, task selections, orderings and per-item projections the
// trend folds apply to the history's rows and their per-task statistics.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::evals_trend {

using Json = json_text::Json;
using Instant = std::chrono::system_clock::time_point;

/// One history line as the trend folds read it.
struct Row {
  std::string task_id;  ///< empty when missing
  std::string tier;     ///< "unknown" when missing
  std::optional<std::string> variant;
  std::optional<std::string> bank_rev;
  Json raw;                   ///< the line's whole object
  std::optional<Instant> ts;  ///< none when missing or unreadable
  bool pass = false;          ///< the line's "pass" is the boolean true
};

/// The instant of an RFC 3339 text with its offset; none for any other text and
/// for a year outside 1678 to 2261, beyond what an instant holds.
std::optional<Instant> instant_of(std::string_view text);

/// The trend row of one history line (any JSON value; a non-object reads as empty).
Row row_of(const Json& line);

/// One task's statistics.
struct TaskStat {
  std::string task_id;
  std::string tier;
  std::uint64_t runs = 0;
  std::uint64_t passes = 0;
  std::uint64_t grades = 0;  ///< graded attempts
  std::uint64_t infrastructure = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t ungraded = 0;
  std::uint64_t legacy = 0;
  bool legacy_fold = false;
  /// The runs when legacy rows are folded in, else the graded attempts.
  std::uint64_t denominator() const { return legacy_fold ? runs : grades; }
};

/// Rows stamped after `start` and not after `end`; undated rows never.
std::vector<Row> in_window(const std::vector<Row>& rows, Instant start, Instant end);
/// Rows without a variant or with the variant "baseline".
std::vector<Row> baseline_rows(const std::vector<Row>& rows);
/// Rows whose variant is `variant`.
std::vector<Row> variant_rows(const std::vector<Row>& rows, const std::string& variant);
/// Rows at bank revision `rev`; with none, the rows without a revision.
std::vector<Row> rows_at_revision(const std::vector<Row>& rows, const std::optional<std::string>& rev);
/// Rows of the tier "regression".
std::vector<Row> regression_rows(const std::vector<Row>& rows);
/// Every row's raw object, the qualification projection's input.
std::vector<Json> qualification_rows(const std::vector<Row>& rows);

/// Tasks with some passes but fewer than their denominator.
std::vector<std::string> flaky_tasks(const std::vector<TaskStat>& stats);
/// Regression-tier tasks with no denominator or a pass rate below 1.
std::vector<std::string> regressions(const std::vector<TaskStat>& stats);

/// Capability tasks (by their last row) whose last `n` rows, at least `n`,
/// all passed; in increasing task id.
std::vector<std::string> graduation_candidates(const std::vector<Row>& rows, std::size_t n);
/// Each task's tier, that of its last row.
std::map<std::string, std::string> task_tiers(const std::vector<Row>& rows);
/// Whether a per-task trend entry is a regressed regression-tier task.
bool is_regressed_task(const std::string& task_id, const Json& entry, const std::map<std::string, std::string>& tiers);
/// The task ids of the per-task trend object that `is_regressed_task` keeps, in its order.
std::vector<std::string> regressed_tasks(const Json& per_task, const std::map<std::string, std::string>& tiers);
/// The most frequent bank revision, the smallest on a tie; none without one.
std::optional<std::string> modal_revision(const std::vector<Row>& rows);
/// The numeric "duration_s" values of the rows, in increasing order.
std::vector<double> cohort_durations(const std::vector<Row>& rows);
/// The median of sorted values: the middle one, or the mean of the two; none when empty.
std::optional<double> median_sorted(const std::vector<double>& sorted);

/// `x` rounded to four decimals, halves away from zero.
double round4(double x);
/// {tier: {"runs", "passes", "pass_rate"}} in increasing tier name.
Json tier_rates(const std::vector<TaskStat>& stats);
/// One row per task statistic, in their order; the planned-attempts keys only
/// when `planned` is given.
Json task_rows(const std::vector<TaskStat>& stats, const std::map<std::string, std::uint64_t>* planned);

}  // namespace jiv::evals_trend
