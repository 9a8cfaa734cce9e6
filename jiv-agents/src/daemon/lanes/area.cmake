# The daemon's headless Codex thread lane: the app-server thread connection and
# its requests, the thread actor and the daemon's table of actors, the thread
# rows' status and notices, spawn provenance of lane rows, and the spawn handler;
# the Claude stream lane (its child and worker command lines, its row, the
# spawn that starts and proves a stream worker) and the stream worker client.
jiv_area(
  DEPS os/fd client/rpc os/entropy daemon/context base/json_text base/result base/text base/time_text drivers/codex evidence/scrape feed/operator_notice harness/provider os/bounded_cmd os/env registry/state home/paths journal/event_store journal/events registry/identity spawn/dispatch spawn/gate graph/store graph/model pr_watch/canonical_check protocol/wire harness/capabilities
  LIBS nlohmann_json::nlohmann_json Threads::Threads
  TEST_LIBS jiv_fake_codex_app_server jiv_fake_stream_worker
  DEPS registry/row store/store_conn claims/store drivers/claude os/process_proof resume/pin)
if(TARGET bench_codex_thread_actor)
  target_link_libraries(bench_codex_thread_actor PRIVATE jiv_fake_codex_app_server)
endif()
# The spawn tests run the codex stand-in.
if(TARGET test_daemon_lanes)
  add_dependencies(test_daemon_lanes fake_codex fake_claude)
  jiv_runs_programs(test_daemon_lanes)
endif()
