# The registry reconcile: planning, the background roster view, the changes
# written, the pass, the reconcile request, the keeper and store socket sweeps,
# roster progress and the start-up reconcile task.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text client/verbs daemon/context evidence/truth_probe daemon/front_verbs daemon/lanes daemon/reports drivers/claude drivers/codex evidence/scrape graph/store home/paths journal/event_store mail/control_drain os/atomic_file os/bounded_cmd os/env os/process_proof os/safe_read protocol/wire registry/identity registry/state store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # The pass's truth probe is answered by a stand-in of the daemon's socket.
  TEST_LIBS jiv_fake_frame_server
  DEPS registry/row
  # The store probes of the harness providers.
  DEPS daemon/lane_provider
  # The per-user directory the store keepers fall back to for long socket paths.
  DEPS worker/store_keeper
  # The keeper identify probe speaks the keeper frame.
  DEPS daemon/probes protocol/keeper_frame
  # The liveness timer releases the lapsed holds of bus-only sessions and sweeps
  # the PR watcher's parks of every repository the registry knows.
  DEPS mail/inject pr_watch/park registry/cleanup
  # A row's transcript, found once per pass through one transcript cache.
  DEPS session/lifecycle
  # Each live row's context use, read as the context probe reads it.
  DEPS session/context_hooks
  # Each swept session's running cost, measured from its transcript.
  DEPS session/model_price)
