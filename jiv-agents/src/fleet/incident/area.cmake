# The fleet incident record: whether a fleet stop holds new spawns.
jiv_area(
  DEPS base/json_text base/time_text home/paths os/safe_read
  LIBS nlohmann_json::nlohmann_json)
