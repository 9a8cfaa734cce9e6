# The backlog health monitor: its configuration merged over the built-in
# defaults from the backlog settings files.
jiv_area(
  DEPS backlog/advance_base backlog/triage base/json_text
  LIBS nlohmann_json::nlohmann_json)
