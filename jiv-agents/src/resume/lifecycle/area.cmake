# Resuming and waking sessions: recovering a session's row from the harnesses'
# own session stores.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text client/verbs drivers/claude drivers/codex os/safe_read registry/identity registry/row session/lifecycle
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # A healed Claude row that lost its route gets it back.
  DEPS registry/state resume/pin routing/route_slot)
