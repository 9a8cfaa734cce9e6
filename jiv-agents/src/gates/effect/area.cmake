# The effect gate: every tool call a hook shows it is recorded as a request in
# the approvals store before it may run; a store that cannot be used refuses.
# The approvals store itself (its place, private modes, schema and the drain
# of its outbox into the events journal).
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text claims/store config/agents_config feed/operator_witness
  DEPS gates/effect_map home/paths home/state_layout hooks/core
  DEPS journal/event_store os/file_lock os/private_mode store/store_conn
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_hooks_core_testing)
