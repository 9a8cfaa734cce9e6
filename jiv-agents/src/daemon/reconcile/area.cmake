# The registry reconcile: planning, the background roster view, the changes
# written, the pass, the reconcile request, the keeper and store socket sweeps,
# roster progress and the start-up reconcile task.
jiv_area(
  DEPS daemon/context daemon/front_verbs daemon/lanes client/verbs base/json_text journal/event_store store/store_conn base/result base/text base/time_text drivers/claude drivers/codex evidence/scrape graph/store home/paths mail/control_drain os/atomic_file os/bounded_cmd os/env os/process_proof os/safe_read protocol/wire registry/identity registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
