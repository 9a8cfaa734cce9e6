# The daemon's agent.rm: the removal request, its row transaction and audit
# context, the teardown steps around the row's removal, the tombstone it leaves
# and the Codex index lines it puts back when the removal does not go through.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text daemon/blocking daemon/context daemon/probes drivers/claude evidence/scrape gc/native home/paths journal/event_store journal/events os/atomic_file os/bounded_cmd os/env os/file_lock os/process_proof os/safe_read protocol/wire registry/cleanup registry/rm_tombstone registry/state resume/pane_stop resume/wake
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  DEPS registry/row registry/receipt)
