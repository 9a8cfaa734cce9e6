# Agent rename: one row's new label with stale holders displaced, in one
# registry transaction, journaled; the daemon's answer turned into the verb's
# line; and the label rebuild from the agents journal.
jiv_area(
  DEPS base/json_text base/result base/text home/paths journal/event_store journal/events registry/identity registry/state
  LIBS nlohmann_json::nlohmann_json
  DEPS registry/row)
