# The test hold: `test-pause.json` in the agents home, kept while a fleet stop
# holds tests, announced once when it begins and lifted with an all-clear.
jiv_area(
  DEPS base/json_text base/result fleet/incident home/paths mail/announce os/atomic_file os/file_lock os/process_proof os/safe_read
  # Which runs the hold kills: the live agents, and the test commands below them.
  DEPS drivers/claude fleet/test_run os/census spawn/gate
  LIBS nlohmann_json::nlohmann_json)
