# The records every part of a lead's check-in beat shares: the beat's options,
# the board and fold it reads once, the collected readings and their display
# rules; the check-in row, the prompt-parked rows, the team hand-off document,
# the harness title, the bounded `jiv` view runner and the lead's own transcript.
jiv_area(
  DEPS base/json_text base/text claims/store drivers/claude drivers/codex drivers/opencode os/safe_read
  LIBS nlohmann_json::nlohmann_json)
