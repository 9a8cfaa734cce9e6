# The daemon's provider cap lanes: the arm that takes the capacity snapshot
# every 120 s and, when the feature is on, leaves capped lanes (the operator
# question, session migration to a fallback destination) and brings returned
# lanes back (the canary, then the ladder).
jiv_area(
  DEPS base/json_text base/result base/text base/time_text config/agents_config daemon/arms daemon/context
  DEPS evidence/scrape feed/operator_notice graph/model home/paths journal/event_store loops/runtime
  DEPS loops/tick_ledger os/bounded_cmd os/env os/safe_read registry/identity registry/self spawn/compose spawn/gate
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # The tests seed registries and transcripts for real snapshots.
  DEPS registry/state)
# The real operations' tests run the jiv stand-in.
if(TARGET test_daemon_provider_cap)
  jiv_runs_programs(test_daemon_provider_cap)
  add_dependencies(test_daemon_provider_cap fake_jiv)
endif()
