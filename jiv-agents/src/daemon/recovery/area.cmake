# What the daemon repairs at its start: the per-agent state file, the quarantine
# of interrupted writes, the start-up recovery policy and the short-id healing.
jiv_area(
  DEPS daemon/thread_row base/json_text base/result base/text base/time_text home/paths os/process_proof registry/state
  LIBS nlohmann_json::nlohmann_json
  DEPS registry/row)
