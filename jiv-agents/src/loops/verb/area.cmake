# The `loops` verb's table: every scheduled loop's status line read from the
# live journals, the launchd labels, the JSON form, and the generated reference
# document of the scheduled loops.
jiv_area(
  DEPS base/json_text base/time_text claims/store home/paths loops/arm_repair loops/tick_ledger
  LIBS nlohmann_json::nlohmann_json)
# The verb's tests run the built program over a scratch home.
jiv_runs_programs(test_loops_verb)
