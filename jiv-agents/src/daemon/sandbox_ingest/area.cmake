# The sandbox denial ingest: once an hour the new part of each recent Codex
# transcript is scanned for sandbox refusals, journaled per rule and path with
# hit counts, each line read once through a byte cursor.
jiv_area(
  DEPS base/json_text base/text daemon/context drivers/codex journal/events loops/pause os/atomic_file
  LIBS nlohmann_json::nlohmann_json
  # The tests read the journal the run writes.
  DEPS journal/event_store)
