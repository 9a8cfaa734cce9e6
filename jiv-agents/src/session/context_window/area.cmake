# Context windows of models: measured figures from the configured model rows,
# the id-based default window, a Codex session's effective window, the compaction band and the compaction receipt check.
jiv_area(
  DEPS base/json_text base/result base/text config/agents_config drivers/codex home/paths os/safe_read registry/row registry/state
  LIBS nlohmann_json::nlohmann_json)
