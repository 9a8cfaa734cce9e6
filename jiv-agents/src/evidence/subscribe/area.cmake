# The subscribe verb: the agents journal's inside-leg and screen-state events
# as a live stream of state changes and exits, one JSON line each, tied to
# agent names through the registry.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text daemon/context home/paths journal/event_store registry/row registry/state
  LIBS nlohmann_json::nlohmann_json)
