# Reaping processes that outlived their owners: orphaned front-end runs, stdio
# MCP servers and background spares (gc), and the daemon's arm of the orphan
# reap of test binaries (its passes live in fleet/orphan_reap). Nothing is
# signalled that is not provably ours: same user, our launch stamp, and a pidfd
# opened on the start time seen before the signal.
jiv_area(
  DEPS attribution/roster_reap claims/flight gc/native gc/sweep
  DEPS base/json_text base/result base/text base/time_text config/agents_config daemon/context fleet/orphan_reap home/paths journal/event_store journal/events loops/tick_ledger os/bounded_cmd os/census os/env os/process_proof registry/state
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fleet_orphan_reap_testing)
