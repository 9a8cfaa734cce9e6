# The route slot: the lane a spawn takes among its profile's declared lanes, the
# routing policy read from configuration, and the composition's journal line.
jiv_area(
  DEPS base/json_text base/result base/time_text config/agents_config os/safe_read
  LIBS nlohmann_json::nlohmann_json)
