# The records of corrections verification: the session ends and applied
# corrections, each correction scored by the sessions that ended around it,
# and the verdict rows; and the corrections-verify verb that reads the
# corrections log and the events journal and prints the verdicts.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text
  # The verb: the journal's rows, the log's and journal's places, the run
  # outcome of a termination, the Claude directory and its git lookup.
  DEPS journal/event_store session/finalize session/lifecycle drivers/claude os/bounded_cmd os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
