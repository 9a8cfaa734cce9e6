# The effect gate: every tool call a hook shows it is recorded as a request in
# the approvals store before it may run; a store that cannot be used refuses.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text config/agents_config home/state_layout hooks/core store/store_conn
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_hooks_core_testing)
