# What the mux knows of agents from the registry: the agent-row pieces, the pane
# infos and the fresh registry read that guarded input and pane sends rely on.
jiv_area(
  DEPS base/json_text base/result base/time_text mux/records mux/rows os/env registry/state store/store_conn
  # The tests write the registry's rows the way every writer does.
  registry/row
  LIBS nlohmann_json::nlohmann_json)
