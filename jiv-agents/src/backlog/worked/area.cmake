# Which backlog nodes a live worker is on: the fleet rows merged from the
# registry and Claude's own roster, the roster reading with its measurable
# verdict, each tied worker's reachability from its transcript tail, process,
# pane and stop record, and the worked list the dispatch readers exclude.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store drivers/claude drivers/codex home/paths
       os/process_proof registry/row registry/state session/truth spawn/gate
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
