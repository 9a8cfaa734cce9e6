# The OpenCode harness driver: the serve daemon of one agents home and its
# loopback HTTP client, sessions on it (spawn, ask, steer, archive, removal), the
# sender envelope, the per-model effort in OpenCode's own state, the ask route, and
# OpenCode's session stores read as Claude-shaped transcripts.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store drivers/claude drivers/harness_daemon drivers/run_frame graph/lock harness/provider home/paths os/atomic_file os/bounded_cmd os/entropy os/env os/private_mode os/process_proof os/safe_read registry/state spawn/gate
  LIBS Boost::headers Threads::Threads nlohmann_json::nlohmann_json
  # The transcript source reads OpenCode's own session stores.
  LIBS SQLite::SQLite3 fmt::fmt
  DEPS registry/row)
