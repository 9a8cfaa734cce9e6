# How a stopped session is entered again: the name a wake respawns a session
# under, and the re-entry plan of a Claude session (transition, mechanism, argv,
# working directory and account binding).
jiv_area(
  DEPS drivers/claude registry/identity registry/state resume/wake
  DEPS base/json_text base/result base/text home/paths os/safe_read resume/pin routing/route_slot session/lifecycle
  LIBS nlohmann_json::nlohmann_json
  DEPS registry/row registry/receipt
  # The order transcripts are tried in.
  DEPS loops/lead
  # The account binding the gate reads too.
  DEPS spawn/gate)
