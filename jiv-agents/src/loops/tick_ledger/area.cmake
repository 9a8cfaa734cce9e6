# The control plane's tick ledger: the journals its rows (and the lead
# check-in beats) may lie in.
jiv_area(
  DEPS home/paths)
