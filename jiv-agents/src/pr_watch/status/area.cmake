# The PR watcher's health: its tick events folded into the marks that judge
# it, the inputs measured around it (configuration, the agent's plist, whether
# launchd has it loaded, the control plane's census of its arms) and the verdict;
# the heal status line its reports end with.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text config/agents_config home/paths journal/event_store
  DEPS loops/tick_ledger os/bounded_cmd os/env pr/heal pr/heal_pid pr_watch/park
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
