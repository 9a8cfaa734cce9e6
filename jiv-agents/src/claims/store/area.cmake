# The least of the claim store that node claims are read through.
jiv_area(
  DEPS base/json_text base/result base/time_text home/state_layout os/env store/store_conn
  LIBS nlohmann_json::nlohmann_json)
