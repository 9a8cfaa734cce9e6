# The session digest: what one agent session did since a moment (commits, its
# pull request, stop-hook blocks, cost and state), folded from the ledger and
# the event journals, and the `digest` verb that prints it.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text home/paths journal/event_store loopcheck/engine os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
