# The evals trend readings of the baseline history: for now the health summary
# in its least form, the summary of a machine with no eval history; and the row
# selections, task selections, orderings and projections the trend folds apply.
jiv_area(
  DEPS base/json_text base/time_text
  LIBS nlohmann_json::nlohmann_json)
