# One beat of a lead's check-in: the board and fold fetch, the collector and
# its readings, the check-in data document, the change since the previous beat,
# the reading orders, the page with its meters, and the `lead-checkin` verb.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text board/fold board/org board/scope checkin/readers checkin/records home/paths lead/termination claims/store registry/row registry/state teams/lead_state teams/territory config/agents_config fleet/capacity harness/skill_drift intel/meters merge/main_ci os/safe_read routing/route_gather routing/route_slot telemetry/otel_read mail/hold_label os/atomic_file
  # The verb: the team naming, binding and succession, the graph rows, the
  # caller's team and the pending reforms reminder.
  DEPS evals/part4 graph/store lead/verdict teams/names teams/succession
  # The tests find the plans content directory the retro is filed beside.
  DEPS plans/plans_path
  # The tests read the beat rows and the succession events back from their journals.
  DEPS journal/event_store
  # The control plane's reading: the arms, their pause and the stuck work.
  DEPS loops/arm_repair loops/stuck_work loops/tick_ledger
  # The blueprint reading's slot share.
  DEPS spawn/gate
  # The workers and quiet readings read the top view's payload.
  DEPS fleet/top
  # The scope readings: the open pull requests, the escalation vault and the lead's own mail hold.
  DEPS mail/inject needs/escalation os/env pr/push
  # The fleet readings: the team splits and the state root's inventory.
  DEPS home/state_root_drift teams/team_split
  # The PR watcher's parked pull requests.
  DEPS pr_watch/park
  # The prompt-parked reading: the mux panes through jiv and the readiness manifests.
  DEPS evidence/scrape harness/manifest
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing jiv_loops_arm_repair_testing SQLite::SQLite3)
