# What the control plane's arms tell their readers: the repair advice added to
# the explained statuses (cause, repair command, heal class, upstream and line,
# from the stuck work, the installed source pin and the pid probe), the
# statuses and tick trace read from the live journals, the arms that need
# attention, the overdue ones, and the lines the lead check-in shows for the
# control plane.
jiv_area(
  DEPS base/json_text base/text claims/store config/agents_config home/paths home/state_layout loops/pause loops/stuck_work loops/tick_ledger os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_claims_store_testing)
