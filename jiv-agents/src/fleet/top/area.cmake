# The fleet's top view: every live worker run of the machine (the Claude
# daemon's roster and the registry) with its process, memory, served status and
# node; the provider lanes, slot claims and long holds; the Claude subagents and
# the mux pane counters on request; and the `top` verb that prints it.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text checkin/readers claims/store config/paths_cli daemon/list_rows drivers/claude evidence/truth_probe evidence/truth_record home/paths journal/event_store loops/stuck_work os/census registry/row registry/state session/session_cost spawn/gate
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
