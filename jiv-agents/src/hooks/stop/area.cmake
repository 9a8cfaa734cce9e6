# The stop hook: the stop identity, manifest resolution, goal arbitration, the
# in-process decision engine run, verdict translation and the delivery retry.
jiv_area(
  DEPS base/json_text base/result base/text claims/store drivers/codex drivers/grok fleet/build_dirs home/paths hooks/core hooks/rules journal/event_store loopcheck/engine loops/lead_goal os/atomic_file os/bounded_cmd os/env os/safe_read registry/state session/finalize session/lifecycle teams/lead_state
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fake_codex_app_server
  DEPS registry/row registry/receipt
  # The stop's own distress step.
  DEPS needs/distress loopcheck/reads)
