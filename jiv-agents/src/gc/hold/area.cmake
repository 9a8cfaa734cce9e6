# The record with which the session sweep holds a session back, below the
# sweep and the checks that answer one.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json)
