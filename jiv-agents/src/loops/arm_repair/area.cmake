# What the control plane's arms tell their readers: the statuses and tick trace
# read from the live journals, the arms that need attention, the overdue ones,
# and the lines the lead check-in shows for the control plane.
jiv_area(
  DEPS base/text config/agents_config home/paths loops/pause loops/stuck_work loops/tick_ledger
  LIBS nlohmann_json::nlohmann_json)
