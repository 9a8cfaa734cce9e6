# The escalation scoreboard: nodes delegated by a capability escalation against
# the nodes that stayed, per model over a window of days, as a view and its
# text table. A pure fold over the journals' events, the cost ledger's entries
# and the graph's rows, on the scoreboards' time and number helpers; and the
# command that gathers those inputs from this machine and prints the view.
jiv_area(
  DEPS base/json_text base/result base/std_streams backlog/scoreboard graph/db graph/store home/paths journal/event_rows journal/event_store os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
