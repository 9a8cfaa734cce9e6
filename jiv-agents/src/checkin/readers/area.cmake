# The check-in readings that have rules of their own, each with its line builder
# for the page: peers blocked on refusals, blueprint subagents, posture drift,
# subagent holds, the machine beat, the wake meter, repeated asks, routing
# pushback, held and answered questions, quiet workers, subagent lines and the
# lineup.
jiv_area(
  DEPS base/json_text base/result base/text checkin/records
  # Held and answered questions, quiet workers and the last report, pushback.
  DEPS base/time_text needs/attention needs/escalation os/env os/safe_read home/paths session/truth board/fold board/scope graph/store
  DEPS claims/store journal/event_store plans/law_match registry/identity
  # The pushback tests journal their spans through the decision trace.
  DEPS plans/decision_trace
  # Peers blocked, posture, blueprint, subagent holds, the machine beat, the wake
  # meter, repeated asks and the overdue watches.
  DEPS backlog/ready base/regex base/time_text claims/store drivers/claude drivers/codex evidence/provenance fleet/capacity home/paths loopcheck/reads loopcheck/watch_expiry os/env os/safe_read registry/row registry/state
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS SQLite::SQLite3)
