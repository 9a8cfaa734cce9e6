# What every work tracker backend shares: the tracker interface, its two
# records with their JSON forms, its error and the answer a door prints for it,
# and the read-only sidecar store of the node fields a tracker does not keep.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store config/agents_config os/bounded_cmd os/safe_read
  LIBS nlohmann_json::nlohmann_json)
