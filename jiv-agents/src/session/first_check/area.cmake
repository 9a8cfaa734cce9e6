# The first check of a spawned child: its record under the agents home's
# first-checks, the commit and transcript baselines, and the node claim handed
# from a lead to the child, and the hand-off of a committed birth to its owner
# (`jiv-agents claim birth`, waited for within a bound). It reads the registry and the harness transcript
# stores, so it sits above both; the claim store and the event emitter reach it
# only through the hooks each program's entry sets.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text claims/store config/agents_config home/paths
       journal/events
       os/bounded_cmd os/bounded_spawn os/env os/safe_read registry/row registry/state session/lifecycle
  LIBS nlohmann_json::nlohmann_json fmt::fmt
  TEST_LIBS jiv_claims_store_testing)
