# The claim verbs: the dispatcher of the claim verb with its acquire, release and
# refresh commands; the session witness (whether the agent session a claim speaks
# for is alive, from the agent registry) and the registry-backed evidence the claim
# store judges with; the status, list and sweep reports; the reaping of dead claims
# across directories and the sweep's record selection. It sits above the registry
# and every other claims area.
jiv_area(
  DEPS base/std_streams
  DEPS base/json_text base/result base/text base/time_text home/paths os/process_proof
  DEPS claims/cli claims/flight claims/lanes claims/queue claims/store
  DEPS graph/keeper graph/model graph/share graph/store journal/event_store journal/store_export
  DEPS registry/identity registry/row registry/state session/first_check store/store_conn
  TEST_LIBS jiv_base_time_text_testing jiv_claims_store_testing)
if(TARGET bench_claim_verbs)
  target_link_libraries(bench_claim_verbs PRIVATE SQLite::SQLite3)
endif()
