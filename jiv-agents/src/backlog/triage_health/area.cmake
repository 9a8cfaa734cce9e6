# The backlog health monitor: its configuration merged over the built-in
# defaults from the backlog settings files.
jiv_area(
  DEPS backlog/advance_base backlog/collision backlog/triage backlog/triage_cli base/json_text base/text base/time_text config/agents_config evals/trend home/paths
       journal/event_store os/safe_read teams/territory
  LIBS nlohmann_json::nlohmann_json)
