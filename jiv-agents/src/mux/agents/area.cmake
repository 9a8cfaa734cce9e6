# What the mux knows of agents from the registry: the agent-row pieces, the pane
# infos and the fresh registry read that guarded input and pane sends rely on.
jiv_area(
  DEPS base/json_text base/result base/time_text home/paths os/env registry/state mux/records
  LIBS nlohmann_json::nlohmann_json)
