# The fleet capacity report's records and their one JSON writer, apart from the
# fold so the fleet page can embed a report without depending on what folds it.
jiv_area(
  DEPS base/json_text session/activity_fold
  LIBS nlohmann_json::nlohmann_json)
