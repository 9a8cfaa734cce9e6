# The screen scrape sweep: the screen state of every pane-hosted agent read off
# its pane through the `jiv` mux verbs and the harness's readiness manifest, the
# changes committed in one registry transaction, then notified and journaled.
jiv_area(
  DEPS base/json_text base/result base/time_text daemon/context daemon/lanes evidence/scrape harness/manifest home/paths journal/event_store mux/records registry/row registry/state
  LIBS nlohmann_json::nlohmann_json)
