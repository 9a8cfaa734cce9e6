// The trend of the last two stale windows and the health summary.
#include "evals/trend/trend.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "evals/trend/internal/pairs.h"
#include "evals/trend/internal/text.h"

namespace jiv::evals_trend {

namespace internal {

namespace {

Json side(const RowRefs& rows, double& share) {
  std::uint64_t passes = 0;
  for (const Row* r : rows)
    if (r->pass) ++passes;
  share = rows.empty() ? 0.0 : static_cast<double>(passes) / static_cast<double>(rows.size());
  Json out = Json::object();
  out["runs"] = rows.size();
  out["pass_at_1"] = round4(share);
  return out;
}

}  // namespace

Json pair_entry(const char* first, const RowRefs& a, const char* second, const RowRefs& b) {
  double sa = 0.0, sb = 0.0;
  Json out = Json::object();
  out[first] = side(a, sa);
  out[second] = side(b, sb);
  // Taken from the exact shares, so it can differ from the printed ones in the last digit: 1/3 to
  // 2/3 shows 0.3333 and 0.6667, but the delta is 0.3333 and not 0.3334.
  const double delta = sb - sa;
  out["delta"] = round4(delta);
  // The sign of the unrounded delta decides, so a change too small for four decimals still counts.
  // Equal ratios such as 1/2 and 2/4 divide to the same value and stay unchanged.
  out["verdict"] = delta > 0 ? "improved" : delta < 0 ? "regressed" : "unchanged";
  return out;
}

// `first` and `second` are the keys to look up in the entry and must match those given to
// pair_entry; the labels are only printed.
std::string pair_line(const std::string& task, const Json& entry, const char* first, const std::string& first_label,
                      const char* second, const std::string& second_label) {
  const Json& a = entry.at(first);
  const Json& b = entry.at(second);
  return fmt::format("  {}  {} {}% ({})  {} {}% ({})  delta={}  {}\n", task, first_label, percent(a.at("pass_at_1"), 0),
                     json_of(a.at("runs")), second_label, percent(b.at("pass_at_1"), 0), json_of(b.at("runs")),
                     signed_delta(entry.at("delta")), entry.at("verdict").get<std::string>());
}

}  // namespace internal

// The windows are (ref - 2 * days, ref - days] and (ref - days, ref], so a row on the shared edge
// belongs to the prior one and is never counted twice.
Trend trend_fold(const std::vector<Row>& rows, std::int64_t days, Instant ref) {
  // The verb refuses windows an instant cannot hold; here they read as empty.
  const auto recent_start = days_before(ref, days, 1);
  const auto prior_start = days_before(ref, days, 2);
  RowRefs prior_rows, recent_rows;
  // Both starts are needed: if only the prior one cannot be represented, the recent window is left
  // empty here as well, since there is nothing to compare it with.
  if (recent_start && prior_start) {
    prior_rows = window_rows(rows, *prior_start, *recent_start);
    recent_rows = window_rows(rows, *recent_start, ref);
  }
  const auto prior = group_by_task(prior_rows);
  const auto recent = group_by_task(recent_rows);
  // The union of both windows' ids, sorted and without duplicates, so each task is visited once.
  std::set<std::string> ids;
  for (const auto& [task, _] : prior) ids.insert(task);
  for (const auto& [task, _] : recent) ids.insert(task);

  Json tasks = Json::object();
  Json missing_in_prior = Json::array();
  Json missing_in_recent = Json::array();
  for (const auto& task : ids) {
    const auto p = prior.find(task);
    const auto r = recent.find(task);
    if (p == prior.end()) missing_in_prior.push_back(task);
    if (r == recent.end()) missing_in_recent.push_back(task);
    // Every id comes from at least one window, so a task is either paired here or listed as
    // missing on exactly one side.
    if (p != prior.end() && r != recent.end())
      tasks[task] = internal::pair_entry("prior", p->second, "recent", r->second);
  }

  Trend out;
  // Must run before `tasks` is moved into the document below. Tiers come from the full history, so
  // a task counts by its latest tier even if that row lies outside both windows.
  out.regressed = regressed_tasks(tasks, task_tiers(rows));
  Json& doc = out.document;
  doc = Json::object();
  doc["window_days"] = days;
  doc["prior_start"] = prior_start ? Json(time_text::rfc3339_shortest(*prior_start)) : Json();
  doc["recent_start"] = recent_start ? Json(time_text::rfc3339_shortest(*recent_start)) : Json();
  doc["tasks"] = std::move(tasks);
  doc["missing_in_prior"] = std::move(missing_in_prior);
  doc["missing_in_recent"] = std::move(missing_in_recent);
  doc["regressed"] = internal::ids_json(out.regressed);
  // Independent of the comparison above: a regression task that goes from 0% to 50% has improved
  // and is still alarmed, because it is below a full pass in the recent window.
  doc["regression_alarm"] = internal::ids_json(recent_start ? regressions(stats_window(rows, *recent_start, ref))
                                                            : std::vector<std::string>{});
  return out;
}

std::string trend_text(const Json& trend) {
  // A window start is null when it could not be represented, so it is printed as JSON instead of
  // being read as a string.
  auto text_of = [](const Json& v) { return v.is_string() ? v.get<std::string>() : internal::json_of(v); };
  std::string out = fmt::format("Eval trend: prior since {}, recent since {}\n", text_of(trend.at("prior_start")),
                                text_of(trend.at("recent_start")));
  for (const auto& [task, entry] : trend.at("tasks").items())
    out += internal::pair_line(task, entry, "prior", "prior", "recent", "recent");
  if (const auto& m = trend.at("missing_in_prior"); !m.empty())
    out += "  missing in prior: " + internal::joined(m) + "\n";
  if (const auto& m = trend.at("missing_in_recent"); !m.empty())
    out += "  missing in recent: " + internal::joined(m) + "\n";
  if (const auto& r = trend.at("regressed"); !r.empty()) out += "  REGRESSED: " + internal::joined(r) + "\n";
  return out;
}

// Reads the history once, limited to baseline rows, so that the trend, the report and the age
// below describe the same rows.
Json summary_payload(std::string_view history_path, std::int64_t window_days, Instant ref) {
  const std::vector<Row> rows = read_rows(history_path, std::string("baseline"), std::nullopt);
  const Trend trend = trend_fold(rows, window_days, ref);
  const Json report = report_fold(rows, window_days, ref, false, 0, nullptr);

  bool never_ran = true;
  std::optional<Instant> newest;
  for (const auto& r : rows) {
    if (r.tier != "regression") continue;
    never_ran = false;
    // Takes the latest time and not the last row, as file order need not follow time. An undated
    // regression row still clears never_ran but gives no age, which leaves age_days null and stale
    // false.
    if (r.ts && (!newest || *r.ts > *newest)) newest = r.ts;
  }
  Json age = Json();
  bool stale = false;
  if (newest) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ref - *newest).count();
    // Whole seconds are rounded to a thousandth of a day, and staleness is judged on the rounded
    // value: 7 days and 30 seconds becomes 7.0, which is not stale for a window of 7. A newest row
    // later than `ref` gives a negative age and is not stale either.
    const double days = std::round(static_cast<double>(secs) / 86400.0 * 1000.0) / 1000.0;
    age = days;
    stale = days > static_cast<double>(window_days);
  }

  Json out = Json::object();
  out["regression_alarm"] = trend.document.at("regression_alarm");
  out["regressed"] = trend.document.at("regressed");
  const Json& tiers = report.at("tiers");
  // Null when no task's newest tier is regression, which keeps "no rate" apart from a rate of 0.0.
  // This can happen with never_ran false, if such tasks have since moved to another tier.
  out["regression_pass_rate"] = tiers.contains("regression") ? tiers.at("regression").at("pass_rate") : Json();
  out["flake_count"] = report.at("flakes").size();
  out["row_count"] = rows.size();
  out["never_ran"] = never_ran;
  out["age_days"] = std::move(age);
  out["stale"] = stale;
  return out;
}

// `now_ms` counts milliseconds from the epoch of Instant's clock.
Json summary_payload(std::string_view history_path, std::int64_t window_days, std::int64_t now_ms) {
  return summary_payload(history_path, window_days,
                         Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::milliseconds(now_ms))));
}

void print_summary(std::ostream& out, std::string_view history_path, std::int64_t window_days, Instant ref) {
  out << json_text::compact_dumps(summary_payload(history_path, window_days, ref)) << '\n';
}

}  // namespace jiv::evals_trend
