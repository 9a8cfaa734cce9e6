# The claim verbs: the dispatcher of the claim verb with its acquire, release and
# refresh commands; the session witness (whether the agent session a claim speaks
# for is alive, from the agent registry) and the registry-backed evidence the claim
# store judges with; the reaping of dead claims across directories and the sweep's
# record selection. It sits above the registry and every other claims area.
jiv_area(
  DEPS base/json_text base/text base/time_text claims/store home/paths os/process_proof registry/state
  DEPS registry/row
  DEPS claims/cli claims/lanes graph/keeper graph/model graph/store registry/identity journal/event_store
  TEST_LIBS jiv_claims_store_testing
  TEST_LIBS jiv_base_time_text_testing)
