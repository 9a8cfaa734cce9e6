# The claim verbs: the dispatcher of the claim verb with its acquire, release and
# refresh commands; the session witness (whether the agent session a claim speaks
# for is alive, from the agent registry) and the registry-backed evidence the claim
# store judges with; the status, list and sweep reports; the reaping of dead claims
# across directories and the sweep's record selection. It sits above the registry
# and every other claims area.
jiv_area(
  DEPS base/json_text base/text base/time_text claims/store home/paths os/process_proof registry/state
  DEPS registry/row
  DEPS claims/flight claims/lanes claims/queue graph/store journal/store_export registry/identity session/first_check
  DEPS base/result claims/cli claims/lanes journal/event_store registry/identity
  TEST_LIBS jiv_claims_store_testing)
if(TARGET bench_claim_verbs)
  target_link_libraries(bench_claim_verbs PRIVATE SQLite::SQLite3)
endif()
