# The operator's view of the cargo admission doors: who holds a compile or run
# slot, who waits at the build door, and how many queue in each lane.
jiv_area(
  DEPS base/text claims/queue claims/store config/agents_config fleet/test_run home/paths os/census os/machine os/safe_read
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_os_machine_testing)
