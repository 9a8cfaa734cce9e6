# Flights: single flight (one run of an expensive read-only operation shared by
# every concurrent caller of the machine, through a flight: claim and a record of
# its answer) and the flight gate (a flight claim taken and given back by hand).
# Below the claim verbs, above the claim store; its tests run the stand-in jiv.
jiv_area(
  DEPS base/std_streams
  DEPS base/digest base/json_text base/text base/time_text claims/store os/atomic_file os/safe_read
  DEPS evidence/scrape journal/event_store os/bounded_cmd
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing jiv_claims_store_testing)
