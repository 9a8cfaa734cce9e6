# The daemon core: entry, the owner lease watch, single-instance lock and socket, the
# connection server and main loop, the methods it answers itself, quiet retirement.
jiv_area(
  # The claim witness is handed the session truth probe at start.
  DEPS claims/verbs
  # The state relocation is handed the full keeper census at start.
  DEPS fleet/census
  DEPS os/owner_lease daemon/channels daemon/context daemon/convert daemon/logs daemon/switchboard fleet/build_dirs daemon/lane_ask daemon/lanes base/json_text base/result base/revision_cache base/text base/time_text base/version client/rpc config/agents_config daemon/reap daemon/reconcile daemon/scrape_sweep daemon/recovery daemon/remove daemon/rename daemon/reports daemon/revival daemon/role_migrate daemon/stop drivers/claude_bg evidence/truth_probe gc/native home/paths journal/event_store journal/events home/state_migrate os/census os/env os/file_id os/process_proof os/safe_read protocol/wire registry/identity registry/state store/store_conn
  LIBS Boost::headers Threads::Threads
  DEPS registry/row mail/inject
  # Every node-row write meets the backlog's write gates.
  DEPS backlog/gates graph/store
  # The agent list's rows sit in an area of their own.
  DEPS daemon/list_rows
  # The per-tick sweeps of the fleet arms.
  DEPS daemon/terminal_stop daemon/tool_activity
  # The periodic arms of the fleet arms table.
  DEPS daemon/fleet_arms
  # The backlog drive, started once at start-up.
  DEPS daemon/active_backlog
  # The first check of each child the daemon spawns, and the node claim handed to it.
  DEPS claims/store session/first_check
  # The OTLP log receiver, started once at start-up.
  DEPS telemetry/otel_receiver)
