# The operator typing witness: the `operator_typing` and `operator_submit` rows
# the mux journals for a pane, read back to tell whether a person is typing into
# a session now or submitted a prompt in a window.
jiv_area(
  DEPS base/json_text base/text base/time_text journal/event_store registry/identity
  LIBS nlohmann_json::nlohmann_json)
