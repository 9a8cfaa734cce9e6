# The lead eval arm: every 600 s each lead session that stopped checking in
# 30 minutes ago, is no longer a live lead and has no evaluation yet is folded
# once by `jiv-agents intel --windows`; a failed fold leaves its index.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text daemon/arms daemon/context evidence/provenance
  DEPS home/paths lead/eval lead/termination os/bounded_cmd os/census plans/plans_path registry/row registry/state
  LIBS nlohmann_json::nlohmann_json)
