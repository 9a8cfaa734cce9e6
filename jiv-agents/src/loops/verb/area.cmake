# The `loops` verb: whether the control plane's loops are paused, the pause and
# resume of all of them through the fleet breaker with the pausing session's
# mail hold, and the table of scheduled loops read from the live journals, the
# launchd labels, the JSON form, and the generated reference document.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text base/time_text claims/store fleet/incident home/paths
       loops/arm_repair loops/pause loops/tick_ledger os/bounded_cmd os/census os/env registry/identity
  LIBS nlohmann_json::nlohmann_json)
# The verb's tests run the built program over a scratch home.
jiv_runs_programs(test_loops_verb)
