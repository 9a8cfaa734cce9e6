# Admitted test runs: which runs select a whole suite, the lanes their waiters
# queue in, the run events, the cargo run and build doors with their admission
# wait, and the build waiter and beside markers a cargo admission leaves for the
# rest of the machine.
jiv_area(
  DEPS base/text claims/queue claims/store config/agents_config fleet/cargo_orphans fleet/incident home/paths
    os/bounded_cmd os/census os/env os/machine os/owner_lease os/process_proof os/safe_read
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_claims_store_testing)
# The verb's tests run the real jiv-agents.
if(TARGET test_fleet_test_run)
  jiv_runs_programs(test_fleet_test_run)
endif()
