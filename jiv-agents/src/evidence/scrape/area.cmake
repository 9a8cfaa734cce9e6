# Agent state evidence: the programs the evidence readers run (jiv, jiv-py) and
# the mux pane list and pane screen read through jiv.
jiv_area(
  DEPS base/json_text os/bounded_cmd os/env protocol/wire
  LIBS nlohmann_json::nlohmann_json)
