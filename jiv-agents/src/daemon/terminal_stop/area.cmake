# The terminal-stop sweep: background Claude sessions that ended for good are
# stopped, proven gone, recorded on their rows and journaled, marker by marker.
jiv_area(
  DEPS base/json_text base/result base/text daemon/context daemon/stop drivers/claude home/paths journal/event_store journal/events registry/row registry/state resume/wake
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
