# The backlog health monitor: its configuration merged over the built-in
# defaults from the backlog settings files, the sections and the report they
# make, the breach evaluation, the history, the notifications, and the
# `health` and `trend` verbs with the triage group's entry.
jiv_area(
  DEPS backlog/advance_base backlog/collision backlog/triage backlog/triage_cli base/json_text base/result base/text
       base/time_text config/agents_config evals/trend graph/store home/paths home/state_layout journal/event_store
       os/atomic_file os/bounded_cmd os/env os/file_lock os/private_mode os/safe_read teams/territory
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing jiv_fake_tls_receiver)
