# The escalation scoreboard: nodes delegated by a capability escalation against
# the nodes that stayed, per model over a window of days, as a view and its
# text table. A pure fold over the journals' events, the cost ledger's entries
# and the graph's rows, on the scoreboards' time and number helpers.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text backlog/scoreboard
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
