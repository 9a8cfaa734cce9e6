# The session-backfill verb: the missing start and end stamps of the backlog's
# lifecycle session records, found in the sessions' transcripts (the phase's
# command and the lines after it) and, for ship sessions, in the pull requests.
jiv_area(
  DEPS base/json_text base/std_streams graph/store base/text base/time_text drivers/claude drivers/codex evidence/provenance gc/inventory gc/phase_close graph/api os/safe_read
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
