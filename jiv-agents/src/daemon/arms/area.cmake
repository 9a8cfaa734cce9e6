# The daemon's other periodic arms, each a line of the fleet arms table: the
# worker wake pass, the shared Claude login's slot cutover with the saved
# logins' health, the remote mail post office, the lease heartbeat of this
# machine's claims on the shared primary, and the backlog share tick.
jiv_area(
  DEPS base/result base/text config/agents_config daemon/context home/paths os/private_mode
  DEPS loops/runtime loops/tick_ledger loops/wake
  DEPS journal/store_remote claims/store graph/model graph/share graph/store
  DEPS mail/remote mail/remote_bus os/bounded_cmd os/file_lock os/safe_read
  # The slot cutover and the saved logins' health.
  DEPS base/json_text drivers/claude evidence/scrape feed/operator_notice os/atomic_file routing/route_slot spawn/gate
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # The tests read the journal rows back.
  DEPS journal/event_store
  TEST_LIBS jiv_fake_hrana SQLite::SQLite3)
