# The fleet incident record: whether a fleet stop holds new spawns, and its one
# writer (a locked transition that bumps the generation).
jiv_area(
  DEPS base/json_text base/result base/text base/time_text home/paths os/atomic_file os/env os/file_lock os/safe_read
  LIBS nlohmann_json::nlohmann_json)
