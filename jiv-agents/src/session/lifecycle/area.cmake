# The session lifecycle: target-state manifests and the identity they record,
# the run log's state machine and the run outcome of a termination reason.
jiv_area(
  DEPS base/result base/text os/atomic_file os/bounded_cmd os/file_lock os/safe_read
  LIBS nlohmann_json::nlohmann_json)
