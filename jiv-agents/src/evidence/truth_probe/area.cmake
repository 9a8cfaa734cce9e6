# One quick answer to what agent sessions are doing: asked of the daemon's warm
# cursors over supervisor.sock, else answered in this process; the daemon's own
# `agent.truth` answer and its start-up warm-up of the cursors.
jiv_area(
  DEPS base/json_text base/result client/rpc evidence/truth_record home/paths os/env protocol/wire registry/row registry/state session/truth
  # The benchmark ties the daemon it starts to itself by its start time, and
  # writes the origin record a session report's floor includes.
  DEPS os/process_proof registry/identity
  LIBS fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
  TEST_LIBS jiv_fake_frame_server)
