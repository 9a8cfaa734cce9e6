# The reports that bring news into the registry: the agent's inside-leg report
# and its buffer flush, the harness session report, session transitions and the
# session-name fold.
jiv_area(
  DEPS daemon/context daemon/lanes journal/event_store base/json_text base/result base/text base/time_text drivers/codex home/paths home/state_layout hooks/stop os/env os/safe_read protocol/wire teams/lead_state registry/identity registry/state
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing
  DEPS registry/row)
