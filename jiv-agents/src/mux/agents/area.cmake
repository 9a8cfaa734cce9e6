# What the mux knows of agents from the registry: the agent-row pieces, the pane
# infos and the fresh registry read that guarded input and pane sends rely on.
jiv_area(
  DEPS base/json_text base/result base/time_text home/state_layout mux/records mux/rows os/env registry/state
  store/store_conn
  # The agents in the server: launches (the children they run, the events they
  # journal), the spawn journal and event store, and the workspaces' members.
  DEPS base/text journal/event_store mux/admission mux/store os/bounded_cmd os/bounded_spawn os/safe_read registry/receipt
  # The tests write the registry's rows the way every writer does.
  registry/row
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
