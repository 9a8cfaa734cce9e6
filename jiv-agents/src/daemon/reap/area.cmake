# The daemon's retirement arm and what it clears away: one pass in a fixed
# order (state files, teams, the GC sweep with its PR nudges, the unowned
# sweeps, the roster, idle build trees, empty mux tabs) folded into one readout
# row, with the period the tick reads. The unowned sweeps reap orphaned
# front-end runs, stdio MCP servers and background spares (gc), orphaned test
# binaries (their passes live in fleet/orphan_reap) and stale single-flight
# records. Nothing is signalled that is not provably ours: same user, our launch
# stamp, and a pidfd opened on the start time seen before the signal.
jiv_area(
  DEPS attribution/reap_text attribution/roster_reap claims/flight gc/hold gc/native gc/sweep teams/team_reap
  DEPS arms/pr_nudge drivers/claude fleet/build_dirs loops/runtime pr_watch/nudge registry/cleanup
  DEPS registry/row teams/territory base/json_text base/result base/text base/time_text config/agents_config fleet/orphan_reap home/paths journal/event_store journal/events loops/tick_ledger os/bounded_cmd os/census os/env os/process_proof registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fleet_orphan_reap_testing)
