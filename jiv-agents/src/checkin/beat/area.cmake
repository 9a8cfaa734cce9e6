# One beat of a lead's check-in: the board and fold fetch, the collector and
# its readings, the check-in data document, the change since the previous beat,
# the reading orders, the page with its meters, and the `lead-checkin` verb.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text board/fold board/org checkin/records config/agents_config fleet/capacity harness/skill_drift home/paths intel/meters lead/termination mail/hold_label merge/main_ci os/safe_read routing/route_gather routing/route_slot telemetry/otel_read
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing SQLite::SQLite3)
