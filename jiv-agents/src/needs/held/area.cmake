# The backlog nodes that unanswered operator questions hold, folded from the
# question journals.
jiv_area(
  DEPS base/json_text base/time_text home/paths journal/event_store
  LIBS nlohmann_json::nlohmann_json)
