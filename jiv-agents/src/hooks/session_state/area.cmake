# The session-state hook: a turn's state told to the daemon (`agent.report`, at
# most once in two minutes for an unchanged state) and the turn markers written
# into the terminal of the pane the session holds.
jiv_area(
  DEPS base/json_text base/text base/time_text client/rpc client/verbs harness/capabilities home/paths home/state_layout hooks/core os/atomic_file os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fake_frame_server)
