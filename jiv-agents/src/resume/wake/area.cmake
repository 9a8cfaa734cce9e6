# The wake side of a stopped session: the names sessions are woken under
# (wake_names.json) and the bounded `claude stop` child.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text drivers/claude home/paths os/bounded_cmd os/safe_read registry/rm_tombstone
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
