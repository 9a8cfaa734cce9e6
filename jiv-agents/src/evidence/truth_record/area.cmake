# One agent session's truth as its consumers read it, apart from the probe that
# measures it, so readers below the daemon client (the org board) can hold one.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json)
