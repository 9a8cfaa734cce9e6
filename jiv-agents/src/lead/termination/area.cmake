# The lead session's termination texts: the lead record, the fire bound, the
# quiet and undelivered bodies and messages, the readings handed to escalation,
# the lead manifest, the newest check-in beat on record, and the escalation
# texts of a stopped lead.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text journal/event_store session/lifecycle
  # A holder session's transcript in its harness's own store.
  DEPS drivers/claude drivers/codex
  # The capacity gate asks the spawn gate under the stop gate's read bounds.
  DEPS loopcheck/reads
  # The stand-down gate reads the operator's captured turns.
  DEPS base/std_streams feed/operator_turns
  # A compaction term counts the boundaries of the lead's transcript.
  DEPS session/compaction
  # The check-in scan reads each store through bound queries.
  DEPS store/store_conn
  # The escalation door reads its request from stdin and the lead's registry row for its marker.
  DEPS claims/store home/paths os/safe_read registry/state
  LIBS nlohmann_json::nlohmann_json)
