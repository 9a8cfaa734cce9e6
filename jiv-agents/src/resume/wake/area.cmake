# The wake side of a stopped session: the names sessions are woken under
# (wake_names.json), the bounded `claude stop` child and the terminal-stop
# markers of sessions that ended for good, with the open pull request that vetoes
# one, and the terminal route (not built yet).
jiv_area(
  DEPS base/json_text base/result base/text base/time_text drivers/claude graph/store home/paths os/atomic_file os/bounded_cmd os/safe_read registry/identity registry/rm_tombstone session/lifecycle
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
