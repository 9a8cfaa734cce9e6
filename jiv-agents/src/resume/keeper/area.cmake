# The lanes a pane-hosted session can move between: the heal that moves a
# Codex row whose mux pane died onto its app-server thread. (The keeper frame
# every program speaks to a pane keeper is protocol/keeper_frame's.)
jiv_area(
  DEPS base/json_text base/result client/verbs home/paths journal/agents_event journal/event_store registry/row registry/state
  LIBS nlohmann_json::nlohmann_json)
