# The arm watch: every 300 s the tick ledger folded into one status per arm,
# the arms past the threshold and the stuck work (hung verbs, dead holders'
# claims, empty teams) told to the operator in one notice per change, after
# self-heal repaired what it safely could; lead settle runs on the same org
# payload, and both passes journal their tick rows.
jiv_area(
  DEPS arms/lead_settle arms/team_alarm base/json_text base/result base/text base/time_text config/agents_config
  DEPS daemon/arms daemon/context feed/operator_notice home/paths loops/arm_repair loops/stuck_work loops/tick_ledger
  LIBS nlohmann_json::nlohmann_json
  # The tests read the tick rows back.
  DEPS journal/event_store claims/store
  TEST_LIBS jiv_loops_arm_repair_testing)
# The pass runs the `jiv` stand-in for the org read and the notice.
if(TARGET test_arms_arm_watch)
  add_dependencies(test_arms_arm_watch fake_jiv)
endif()
