# Removal tombstones beside the registry (rm_tombstones.json) and the locked
# read-modify-write of the small JSON array files kept in the agents home.
jiv_area(
  DEPS base/json_text base/result base/time_text os/file_lock os/safe_read
  LIBS fmt::fmt
  LIBS nlohmann_json::nlohmann_json)
