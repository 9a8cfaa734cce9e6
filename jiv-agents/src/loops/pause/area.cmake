# Whether the control plane's loops are paused, as a loop's stop asks it.
jiv_area(
  DEPS base/time_text fleet/incident home/paths os/safe_read
  LIBS nlohmann_json::nlohmann_json)
