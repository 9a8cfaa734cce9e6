# The fleet incident record: whether a fleet stop holds new spawns, and its one
# writer (a locked transition that bumps the generation), and the stops aimed at
# one session or territory in `fleet-stop.d`.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text board/scope graph/store home/paths os/atomic_file os/env os/file_lock os/safe_read teams/territory
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
