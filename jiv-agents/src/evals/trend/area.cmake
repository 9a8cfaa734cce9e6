# The evals trend readings of the eval history: the history's rows and their
# groupings, the per-task report with its regression alarm, the trend of the
# last two stale windows, the health summary, the cohort scores, the variant
# comparison, the qualification report and the `evals-trend` verb; and the row
# selections, task selections, orderings and projections those folds apply.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text evals/eval_attempt evals/evals_qualification os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
