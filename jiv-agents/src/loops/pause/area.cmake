# Whether the control plane's loops and dispatch are paused: the legacy
# sentinel and the fleet breaker read together, and a stopping loop's message.
jiv_area(
  DEPS base/json_text base/text base/time_text claims/store fleet/incident fleet/test_run home/paths os/safe_read
  LIBS nlohmann_json::nlohmann_json)
