# Adoption of harness sessions the registry does not know: the registry, the
# target-state manifest and the harness stores, in that order.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text client/verbs drivers/claude journal/events registry/doors registry/state resume/lifecycle session/lifecycle
  # The tests read the journal the revival goes to.
  DEPS store/store_conn
  LIBS nlohmann_json::nlohmann_json
  DEPS registry/row registry/receipt
  # The adopt verb's words and its home.
  DEPS home/paths)
