# The control plane's tick ledger: the journals its rows (and the lead
# check-in beats) may lie in, the data of one tick row, the known arms and the
# state of each folded from its ticks, with its status line; the journals'
# rows, the PR watcher's tick trace and launchd's facts about the system's jobs.
jiv_area(
  DEPS base/json_text base/shell_quote base/text base/time_text config/agents_config board/budget fleet/incident graph/select_read home/paths journal/event_store loops/pause os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
