# The cost doctor's reading of telemetry health: the agents home, the health of
# the Claude telemetry intake under it, and the health line the bare doctor prints.
jiv_area(
  DEPS base/json_text base/result base/time_text home/paths mux/settings telemetry/otel_read
  TEST_LIBS jiv_base_time_text_testing)
