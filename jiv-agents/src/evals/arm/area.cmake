# The scheduled regression eval: the arm's tick (claim, due-check, launch gates,
# a detached start of run mode and the claim taken for it), run mode (the
# regression tier within its budget, its stderr drained, its process group killed
# at the budget, the new history rows counted), the stale journal with its
# throttled page, and the running program's own path that run mode starts as.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store config/agents_config home/paths
       journal/event_store journal/events loops/pause os/census os/pty_child spawn/gate
  # The tests read the machine from a made-up /proc tree.
  DEPS os/machine
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_claims_store_testing jiv_os_machine_testing)
# The tests start the built program, which starts the jiv stand-in.
jiv_runs_programs(test_evals_arm)
