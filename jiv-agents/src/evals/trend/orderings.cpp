/*
 * Turns parsed history lines into rows, then selects, groups and summarises them. A line enters
 * through row_of, which replaces missing or mistyped members with defaults, so the later steps
 * need not check them again. Selections return copies in the original order, and the readings that
 * take a task's tier from its last row rely on that order being oldest to newest. The statistics
 * side works from TaskStat values and rounds its shares to four decimals before they go into JSON.
 * No state is kept between calls.
 */
#include "evals/trend/orderings.h"

#include <algorithm>
#include <cmath>

#include "base/time_text/time_text.h"
#include "evals/trend/trend.h"

namespace jiv::evals_trend {

namespace {

// A non-object line, an absent key and a value that is not text all read as none, which lets
// row_of apply one default for the three.
std::optional<std::string> text_member(const Json& line, const char* key) {
  if (!line.is_object()) return std::nullopt;
  auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <class Keep>
std::vector<Row> select(const std::vector<Row>& rows, Keep keep) {
  std::vector<Row> out;
  for (const auto& r : rows)
    if (keep(r)) out.push_back(r);
  return out;
}

// The groups point into `rows`, so the argument must outlive the result.
std::map<std::string, RowRefs> by_task(const std::vector<Row>& rows) { return group_by_task(refs_of(rows)); }

// A zero denominator gives 0.0 instead of a division that yields NaN. Otherwise 2 of 3 becomes
// 0.6667.
double ratio4(std::uint64_t num, std::uint64_t den) {
  return den == 0 ? 0.0 : round4(static_cast<double>(num) / static_cast<double>(den));
}

}  // namespace

std::optional<Instant> instant_of(std::string_view text) {
  // A clock reading counts nanoseconds in 64 bits: only these years fit whole,
  // whatever the offset, and a stamp outside them would wrap.
  int year = 0;
  // The year is checked before the full parse, and the size test inside the loop covers texts
  // shorter than four characters.
  for (std::size_t i = 0; i < 4; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    year = year * 10 + (text[i] - '0');
  }
  if (year < 1678 || year > 2261) return std::nullopt;
  return time_text::parse_rfc3339(text);
}

// No line is rejected here: even an array or a number becomes a row of defaults.
Row row_of(const Json& line) {
  Row r;
  r.task_id = text_member(line, "task_id").value_or("");
  r.tier = text_member(line, "tier").value_or("unknown");
  r.variant = text_member(line, "variant");
  r.bank_rev = text_member(line, "bank_rev");
  if (auto ts = text_member(line, "ts")) r.ts = instant_of(*ts);
  if (line.is_object()) {
    auto it = line.find("pass");
    // The type is tested before the value is taken, so the text "true" or the number 1 is not a
    // pass.
    r.pass = it != line.end() && it->is_boolean() && it->get<bool>();
  }
  // Always an object, so cohort_durations can look members up without a type check.
  r.raw = line.is_object() ? line : Json::object();
  return r;
}

std::vector<Row> in_window(const std::vector<Row>& rows, Instant start, Instant end) {
  std::vector<Row> out;
  for (const Row* r : window_rows(rows, start, end)) out.push_back(*r);
  return out;
}

std::vector<Row> baseline_rows(const std::vector<Row>& rows) {
  return select(rows, [](const Row& r) { return !r.variant || *r.variant == "baseline"; });
}

std::vector<Row> variant_rows(const std::vector<Row>& rows, const std::string& variant) {
  return select(rows, [&](const Row& r) { return r.variant && *r.variant == variant; });
}

// With no `rev`, equality of two empty optionals selects exactly the rows that carry no revision.
std::vector<Row> rows_at_revision(const std::vector<Row>& rows, const std::optional<std::string>& rev) {
  return select(rows, [&](const Row& r) { return r.bank_rev == rev; });
}

std::vector<Row> regression_rows(const std::vector<Row>& rows) {
  return select(rows, [](const Row& r) { return r.tier == "regression"; });
}

std::vector<Json> qualification_rows(const std::vector<Row>& rows) {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.raw);
  return out;
}

// Of three counted attempts, one or two passes make a task flaky; none or all three do not.
std::vector<std::string> flaky_tasks(const std::vector<TaskStat>& stats) {
  std::vector<std::string> out;
  for (const auto& s : stats)
    if (s.passes > 0 && s.passes < s.denominator()) out.push_back(s.task_id);
  return out;
}

// A regression task without any counted attempt is listed too, since nothing shows that it still
// passes.
std::vector<std::string> regressions(const std::vector<TaskStat>& stats) {
  std::vector<std::string> out;
  for (const auto& s : stats)
    if (s.tier == "regression" && (s.denominator() == 0 || s.passes < s.denominator())) out.push_back(s.task_id);
  return out;
}

std::vector<std::string> graduation_candidates(const std::vector<Row>& rows, std::size_t n) {
  std::vector<std::string> out;
  for (const auto& [task, group] : by_task(rows)) {
    // The size test must precede the iterator arithmetic below, which would otherwise step before
    // the group's beginning. The tier is that of the last row alone, so earlier rows may carry
    // another.
    if (group.empty() || group.back()->tier != "capability" || group.size() < n) continue;
    if (std::all_of(group.end() - static_cast<std::ptrdiff_t>(n), group.end(), [](const Row* r) { return r->pass; }))
      out.push_back(task);
  }
  return out;
}

std::map<std::string, std::string> task_tiers(const std::vector<Row>& rows) {
  std::map<std::string, std::string> out;
  for (const auto& [task, group] : by_task(rows)) out[task] = group.empty() ? "unknown" : group.back()->tier;
  return out;
}

// Both the task's tier and the entry's verdict must say so; a task absent from `tiers` is not
// counted.
bool is_regressed_task(const std::string& task_id, const Json& entry, const std::map<std::string, std::string>& tiers) {
  auto tier = tiers.find(task_id);
  if (tier == tiers.end() || tier->second != "regression" || !entry.is_object()) return false;
  auto verdict = entry.find("verdict");
  return verdict != entry.end() && verdict->is_string() && verdict->get<std::string>() == "regressed";
}

std::vector<std::string> regressed_tasks(const Json& per_task, const std::map<std::string, std::string>& tiers) {
  std::vector<std::string> out;
  if (!per_task.is_object()) return out;
  for (auto it = per_task.begin(); it != per_task.end(); ++it)
    if (is_regressed_task(it.key(), it.value(), tiers)) out.push_back(it.key());
  return out;
}

// Rows without a revision cast no vote, so the result is none only when no row has one. With two
// rows each at r1 and r2, r1 is returned.
std::optional<std::string> modal_revision(const std::vector<Row>& rows) {
  std::map<std::string, std::size_t> counts;
  for (const auto& r : rows)
    if (r.bank_rev) ++counts[*r.bank_rev];
  std::optional<std::string> best;
  std::size_t best_count = 0;
  // In byte order, so only a strictly higher count displaces a smaller revision.
  for (const auto& [rev, count] : counts)
    if (count > best_count) {
      best = rev;
      best_count = count;
    }
  return best;
}

// Values that are not numbers are left out rather than read as zero. The sort meets the
// precondition of median_sorted.
std::vector<double> cohort_durations(const std::vector<Row>& rows) {
  std::vector<double> out;
  for (const auto& r : rows) {
    auto it = r.raw.find("duration_s");
    if (it != r.raw.end() && it->is_number()) out.push_back(it->get<double>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The input must already be sorted. For 1, 2, 4, 10 the middle pair is 2 and 4, which gives 3.
std::optional<double> median_sorted(const std::vector<double>& sorted) {
  if (sorted.empty()) return std::nullopt;
  const std::size_t mid = sorted.size() / 2;
  if (sorted.size() % 2 == 1) return sorted[mid];
  return (sorted[mid - 1] + sorted[mid]) / 2.0;
}

double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

// The rate is pooled over attempts, not averaged over tasks: tasks with 1 of 1 and 0 of 3 give
// 0.25, not 0.5.
Json tier_rates(const std::vector<TaskStat>& stats) {
  struct Sums {
    std::uint64_t runs = 0, passes = 0, den = 0;
  };
  std::map<std::string, Sums> tiers;
  for (const auto& s : stats) {
    Sums& t = tiers[s.tier];
    t.runs += s.runs;
    t.passes += s.passes;
    t.den += s.denominator();
  }
  Json out = Json::object();
  for (const auto& [tier, t] : tiers) {
    Json row = Json::object();
    row["runs"] = t.runs;
    row["passes"] = t.passes;
    row["pass_rate"] = ratio4(t.passes, t.den);
    out[tier] = std::move(row);
  }
  return out;
}

// A null `planned` leaves out the three planning keys, while a map without the task counts as zero
// planned attempts.
Json task_rows(const std::vector<TaskStat>& stats, const std::map<std::string, std::uint64_t>* planned) {
  Json out = Json::array();
  for (const auto& s : stats) {
    const std::uint64_t den = s.denominator();
    Json row = Json::object();
    row["task_id"] = s.task_id;
    row["tier"] = s.tier;
    row["runs"] = s.runs;
    row["passes"] = s.passes;
    row["pass_at_1"] = ratio4(s.passes, den);
    // The check on den keeps a task with no counted attempts from passing as 0 of 0.
    row["pass_k"] = den > 0 && s.passes == den;
    row["flake"] = s.passes > 0 && s.passes < den;
    row["grades"] = s.grades;
    row["grade_den"] = den;
    row["attempts"] = Json{{"infrastructure", s.infrastructure},
                           {"unavailable", s.unavailable},
                           {"ungraded", s.ungraded},
                           {"legacy", s.legacy}};
    row["legacy_fold"] = s.legacy_fold;
    if (planned != nullptr) {
      auto it = planned->find(s.task_id);
      const std::uint64_t expected = it == planned->end() ? 0 : it->second;
      row["expected_attempts"] = expected;
      // The counts are unsigned, so the comparison prevents a wrap when more runs happened than
      // planned. With 2 runs of 5 expected, 3 are missing and completion is 0.4.
      row["missing_attempts"] = s.runs >= expected ? 0 : expected - s.runs;
      // Not capped at 1: 6 runs for 5 planned give 1.2. With nothing planned it is 0.0.
      row["completion"] = ratio4(s.runs, expected);
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace jiv::evals_trend
