# The backlog node model, the node filter and the backlog settings.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text config/agents_config home/paths home/state_layout os/env os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json yaml-cpp)
