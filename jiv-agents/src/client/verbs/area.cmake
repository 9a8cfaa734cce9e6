# The agent verbs' row loading, lookup and heal, the minting and upsert of adopted
# rows, and the Python forms (string literals, shell words, JSON) their output keeps.
jiv_area(
  DEPS base/std_streams
  DEPS base/json_text base/result base/shell_quote base/text base/time_text claims/store journal/event_store registry/doors registry/identity registry/state session/lifecycle
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  DEPS home/paths os/env os/safe_read registry/row
  # The logs verb follows through the WebSocket client kept in its own area.
  DEPS client/logs_follow os/bounded_cmd
  # A synthesized row is named by its Claude transcript's title.
  DEPS drivers/claude)
# The update journal tests run the jiv stand-in as the role mail program.
if(TARGET test_client_verbs)
  add_dependencies(test_client_verbs fake_jiv)
endif()
