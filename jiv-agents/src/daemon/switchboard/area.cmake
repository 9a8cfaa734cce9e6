# The daemon's switchboard: one turn put straight into a registered agent's live
# session (a Codex thread the daemon hosts, or a Claude stream worker), the
# reply mirrored into the sender's own stream session, and the orphan stamp of a
# recipient whose stream turn failed.
jiv_area(
  DEPS daemon/context daemon/lanes daemon/lane_ask daemon/thread_row drivers/codex os/process_proof base/json_text base/result client/rpc home/paths journal/event_store protocol/wire registry/state
  LIBS nlohmann_json::nlohmann_json Threads::Threads
  TEST_LIBS jiv_fake_codex_app_server jiv_fake_stream_worker jiv_daemon_lanes_testing
  DEPS registry/row store/store_conn)
# The benchmark runs the programs, the Codex stand-in and a stand-in stream worker.
if(TARGET bench_switchboard)
  target_link_libraries(bench_switchboard PRIVATE jiv_fake_stream_worker)
  add_dependencies(bench_switchboard fake_codex jiv-agents jiv-agents-daemon)
endif()
