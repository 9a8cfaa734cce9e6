# Agent state evidence: the programs the evidence readers run (jiv, jiv-py), the
# mux pane list and pane screen read through jiv, and
# the bounded run of one child within a slice of the board budget.
jiv_area(
  DEPS base/json_text base/result base/text os/bounded_cmd os/env protocol/wire
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
