# Context windows of models: measured figures from the configured model rows,
# the id-based default window, the compaction band and the compaction receipt check.
jiv_area(
  DEPS base/json_text base/result base/text config/agents_config os/safe_read
  LIBS nlohmann_json::nlohmann_json)
