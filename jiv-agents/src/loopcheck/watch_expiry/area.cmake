# Watch registrations read back from the global journal: the evidence window,
# which watch is still current, and what the spawn gate treats as parked.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text journal/event_store
  # The overdue watches: the live sessions of the registry and their node claims.
  DEPS claims/store registry/row registry/state
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_claims_store_testing)
