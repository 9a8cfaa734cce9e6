# What every hook handler shares: the payload reading, the harness adapters, the
# block output, the guard journal, the tick events and the events space.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store drivers/codex home/paths journal/event_store loopcheck/engine loops/tick_ledger os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
