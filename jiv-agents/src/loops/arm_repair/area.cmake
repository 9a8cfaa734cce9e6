# What the control plane's arms tell their readers: the repair advice added to
# the explained statuses (cause, repair command, heal class, upstream and line,
# from the stuck work, the installed source pin and the pid probe), the
# statuses and tick trace read from the live journals, the arms that need
# attention, the overdue ones, and the lines the lead check-in shows for the
# control plane; and self-heal, the repairs the arm watch makes before it tells
# the operator.
jiv_area(
  DEPS base/json_text base/text base/time_text claims/store config/agents_config home/paths home/state_layout loops/pause loops/stuck_work loops/tick_ledger os/env os/safe_read
  # Self-heal: its marks in the notice store and the repairs it starts.
  DEPS evidence/scrape feed/operator_notice os/pty_child pr_watch/refresh
  LIBS nlohmann_json::nlohmann_json)
# The test helper seeds its claims through the claim store's own fixtures.
target_link_libraries(jiv_loops_arm_repair_testing PUBLIC jiv_claims_store_testing)
# Self-heal's repairs start the `jiv` and `jiv-py` stand-ins.
if(TARGET test_loops_arm_repair)
  add_dependencies(test_loops_arm_repair fake_jiv fake_jiv-py)
endif()
