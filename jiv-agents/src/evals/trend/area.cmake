# The evals trend readings of the baseline history: for now the health summary
# in its least form, the summary of a machine with no eval history.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json)
