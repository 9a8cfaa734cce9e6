# The burn watch: workers that spend money or time without progress. Today its
# memory and judgement: the per-session state file under `burn-watch`, the
# settings with their defaults, and the pure decision over a prior state and a
# new reading.
jiv_area(
  DEPS base/json_text base/result config/agents_config home/paths os/safe_read
  # The owner notes: the owning lead, the mail and the fleet task, the readings.
  DEPS base/text board/scope feed/fleet_task fleet/burn_watch fleet/test_run mail/inject pr_watch/gh_budget spawn/gate
  DEPS teams/territory
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
