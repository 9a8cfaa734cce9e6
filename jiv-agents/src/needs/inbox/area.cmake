# The operator's needs inbox: need items and their listing, the needs fold over
# the question journals, the need sources, the settled-question sweep, the
# items view, the answer and archive doors and the `needs` verb.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text home/paths needs/held registry/ledger
  LIBS nlohmann_json::nlohmann_json
  # The sweep reads the backlog's statuses and closes questions in the questions journal.
  DEPS board/scope graph/store journal/event_store journal/events needs/escalation spawn/gate
  # The items view reads the items through the attention arm.
  DEPS needs/attention needs/projection os/env os/safe_read
  # The benchmark checks the answer of each side it times.
  DEPS os/bounded_cmd
  # The need sources read the claim store, the registry and the session truth
  # the agent list reads; the doors answer and close through the attention arm
  # and the question clearing.
  DEPS claims/store claims/verbs daemon/context daemon/list_rows evidence/truth_probe evidence/truth_record journal/event_rows registry/row
  DEPS graph/lock graph/model needs/questions
  LIBS fmt::fmt
  TEST_LIBS jiv_claims_store_testing jiv_base_time_text_testing)
