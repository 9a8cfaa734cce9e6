# The records every part of a lead's check-in beat shares: the beat's options,
# the board and fold it reads once, the collected readings and their display
# rules; the check-in row, the prompt-parked rows, the team hand-off document,
# the harness title, the bounded `jiv` view runner and the lead's own transcript.
jiv_area(
  DEPS base/json_text base/result base/shell_quote base/text base/time_text claims/store drivers/claude drivers/codex drivers/opencode evidence/scrape harness/capabilities home/paths journal/event_store journal/events mail/announce os/bounded_cmd os/census os/safe_read registry/row registry/state teams/territory
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS SQLite::SQLite3)
