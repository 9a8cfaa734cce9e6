# The burn watch: workers that spend money or time without progress. Its
# memory and judgement (the per-session state file under `burn-watch`, the
# settings with their defaults, the pure decision), the owner notes, and the
# pass that measures each worker and acts on the decision.
jiv_area(
  DEPS base/json_text base/result config/agents_config home/paths os/safe_read
  # The owner notes: the owning lead, the mail and the fleet task, the readings.
  DEPS base/text board/scope feed/fleet_task fleet/burn_watch fleet/test_run mail/inject pr/push pr_watch/gh_budget spawn/gate
  DEPS teams/territory
  # The pass: the backlog's open execute phases, the live registry rows, the
  # spend readers, the busy check, and its tick row.
  DEPS base/time_text daemon/arms daemon/context drivers/claude graph/store home/state_layout loopcheck/engine
  DEPS registry/row telemetry/otel_read
  # The pass's tests seed the registry, the graph and the telemetry store.
  DEPS graph/db journal/event_store registry/state store/store_conn
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
