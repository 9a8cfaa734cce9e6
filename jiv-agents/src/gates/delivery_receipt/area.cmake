# The proof a delivery session leaves at its end: the newest strict passed
# verdict recorded for the session, read back from the journal as its receipt,
# the hand-off receipt document, and the DoneDelivery termination event.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store gates/acceptance home/paths journal/event_store os/atomic_file os/safe_read session/lifecycle
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
