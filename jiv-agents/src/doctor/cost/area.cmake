# The cost doctor: the agents home, the health of the Claude telemetry intake
# under it, the health line the bare doctor prints, and the `doctor cost` verb
# (its status and the CSV export of the stored request costs).
jiv_area(
  DEPS base/json_text base/result base/text base/time_text home/paths mux/settings telemetry/otel_read
  TEST_LIBS jiv_base_time_text_testing)
