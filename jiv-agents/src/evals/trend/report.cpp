// Task statistics over each task's trailing run, and the evals report.
#include <fmt/format.h>

#include "evals/eval_attempt/eval_attempt.h"
#include "evals/trend/internal/text.h"
#include "evals/trend/trend.h"

namespace jiv::evals_trend {

// Reduces an attempt history to one statistic per task and turns those statistics into the
// report's document, text and exit code. For each task, stats walks back from the newest row while
// the tier stays the same, sorts each attempt into a class and then chooses which passes count.
// report_fold applies this to the whole history for rates, tasks and flakes, and again to the
// stale window for the alarm. report_text and report_exit_code work from the finished document
// alone.
std::vector<TaskStat> stats(const RowRefs& rows) {
  std::vector<TaskStat> out;
  for (const auto& [task, group] : group_by_task(rows)) {
    TaskStat s;
    s.task_id = task;
    s.tier = group.back()->tier;
    std::uint64_t graded_passes = 0;
    std::uint64_t all_passes = 0;
    // Stops at the first row of another tier, so tiers of regression, capability, regression leave
    // one run, and the older regression row is not counted.
    for (auto it = group.rbegin(); it != group.rend() && (*it)->tier == s.tier; ++it) {
      const Row& r = **it;
      ++s.runs;
      if (r.pass) ++all_passes;
      const std::string cls = eval_attempt::classify(r.raw, std::nullopt).status;
      if (cls == "graded") {
        ++s.grades;
        if (r.pass) ++graded_passes;
      } else if (cls == "ungraded") {
        ++s.ungraded;
      } else if (cls == "unavailable") {
        ++s.unavailable;
      } else if (cls == "infrastructure") {
        ++s.infrastructure;
      } else {
        // Any status not named above is counted as legacy.
        ++s.legacy;
      }
    }
    // One row of a non-legacy class is enough to switch this off, and then legacy passes no longer
    // count: a graded pass plus a legacy pass gives one pass over one grade. This keeps passes
    // within the denominator in both modes.
    s.legacy_fold = s.grades + s.ungraded + s.unavailable + s.infrastructure == 0;
    s.passes = s.legacy_fold ? all_passes : graded_passes;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<TaskStat> stats(const std::vector<Row>& rows) { return stats(refs_of(rows)); }

// Filters before folding, so a task's tier is that of its newest row inside the window, which may
// differ from its tier over the whole history.
std::vector<TaskStat> stats_window(const std::vector<Row>& rows, Instant start, Instant end) {
  return stats(window_rows(rows, start, end));
}

Json report_fold(const std::vector<Row>& rows, std::int64_t stale_days, Instant ref, bool graduate,
                 std::uint64_t streak, const Planned* planned) {
  const std::vector<TaskStat> all = stats(rows);
  Json doc = Json::object();
  doc["no_data"] = all.empty();
  doc["tiers"] = tier_rates(all);
  doc["tasks"] = task_rows(all, planned);
  doc["flakes"] = internal::ids_json(flaky_tasks(all));
  // An unrepresentable window holds no row; the verb refuses such a window first.
  const auto start = days_before(ref, stale_days, 1);
  doc["regression_alarm"] =
      internal::ids_json(start ? regressions(stats_window(rows, *start, ref)) : std::vector<std::string>{});
  // The key's presence carries meaning: report_text prints a line for it even when the list is
  // empty, and none when the key is absent.
  if (graduate) doc["graduation_eligible"] = internal::ids_json(graduation_candidates(rows, streak));
  return doc;
}

// A missing or non-array alarm counts as no alarm.
int report_exit_code(const Json& report) {
  const auto it = report.find("regression_alarm");
  return it != report.end() && it->is_array() && !it->empty() ? 4 : 0;
}

std::string report_text(const Json& report) {
  if (report.value("no_data", false)) return "evals report: no_data (no history yet)\n";
  std::string out = "Evals report:\n";
  // The counts are passes over runs, but the percentage comes from the graded denominator, so a
  // line can read 2/4 with 100%.
  for (const auto& [tier, t] : report.at("tiers").items())
    out += fmt::format("  {}: {}/{} pass ({})\n", tier, internal::json_of(t.at("passes")),
                       internal::json_of(t.at("runs")), internal::percent(t.at("pass_rate"), 0) + "%");
  for (const auto& task : report.at("tasks")) {
    // Flake is tested first because a flaky task also has pass_k false and would otherwise show as
    // FAIL.
    const std::string status = task.at("flake").get<bool>() ? "FLAKE" : task.at("pass_k").get<bool>() ? "PASS" : "FAIL";
    out += fmt::format("    {:<11} {}: pass@1={}% pass^{}={} [{}]\n", task.at("tier").get<std::string>(),
                       task.at("task_id").get<std::string>(), internal::percent(task.at("pass_at_1"), 0),
                       internal::json_of(task.at("grade_den")), internal::json_of(task.at("pass_k")), status);
  }
  if (const auto& flakes = report.at("flakes"); !flakes.empty()) out += "  flakes: " + internal::joined(flakes) + "\n";
  if (const auto& alarm = report.at("regression_alarm"); !alarm.empty())
    out += "  REGRESSION ALARM: " + internal::joined(alarm) + " below 100%\n";
  if (auto it = report.find("graduation_eligible"); it != report.end())
    out += "  graduation-eligible: " + (it->empty() ? std::string("none") : internal::joined(*it)) + "\n";
  return out;
}

}  // namespace jiv::evals_trend
