# The control plane's tick ledger: the journals its rows (and the lead
# check-in beats) may lie in, the data of one tick row, the known arms and the
# state of each folded from its ticks, with its status line.
jiv_area(
  DEPS base/time_text config/agents_config graph/select_read home/paths
  LIBS nlohmann_json::nlohmann_json)
