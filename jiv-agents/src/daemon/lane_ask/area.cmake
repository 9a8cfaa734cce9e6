# The daemon's ask handler (Codex thread actors and PTY workers, first contact
# through the spawn handler), the reopening of a Codex thread agent's actor, and
# the recovery of every thread agent after a daemon start.
jiv_area(
  DEPS daemon/context daemon/lanes daemon/lane_provider daemon/probes daemon/thread_row journal/event_store base/json_text base/result base/text base/time_text client/rpc drivers/codex home/paths os/process_proof protocol/wire registry/state
  LIBS nlohmann_json::nlohmann_json Threads::Threads
  TEST_LIBS jiv_fake_codex_app_server jiv_daemon_lanes_testing
  DEPS registry/row)
# The ask benchmark runs the programs and the Codex stand-in.
if(TARGET bench_ask)
  add_dependencies(bench_ask fake_codex jiv-agents jiv-agents-daemon)
endif()
