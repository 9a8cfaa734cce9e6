# The burn watch: workers that spend money or time without progress. Today its
# memory and judgement: the per-session state file under `burn-watch`, the
# settings with their defaults, and the pure decision over a prior state and a
# new reading.
jiv_area(
  DEPS base/json_text base/result config/agents_config home/paths os/safe_read
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
