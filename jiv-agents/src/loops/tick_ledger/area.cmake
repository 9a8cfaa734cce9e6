# The control plane's tick ledger: the journals its rows (and the lead
# check-in beats) may lie in, and the data of one tick row.
jiv_area(
  DEPS home/paths
  LIBS nlohmann_json::nlohmann_json)
