# The reap verb's report: one sweep's outcome as one JSON object of 42 keys in a
# fixed order or as sectioned text with hold notes and the team block, wrapped
# with the mux tab sweep's line and the session census of a dry run; and the
# state-file reap's report by family.
jiv_area(
  DEPS attribution/reap_text base/json_text base/text gc/hold gc/inventory gc/sweep teams/team_reap
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
