# The Codex harness driver: Codex's own session store, its permission posture,
# and the app-server transport (JSON-RPC in WebSocket text messages on the
# control socket) with the long-lived thread connection.
jiv_area(
  DEPS journal/events journal/event_store base/json_text base/result base/text cli/door config/agents_config drivers/claude drivers/harness_daemon gc/inventory harness/capabilities harness/provider home/paths os/atomic_file os/bounded_cmd os/env os/file_lock os/process_proof os/safe_read registry/state
  LIBS Boost::headers fmt::fmt Threads::Threads nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fake_codex_app_server
  DEPS registry/row loopcheck/watch_expiry
  # A rollout's session id is the transcript readers' rule.
  DEPS evidence/provenance)
if(TARGET bench_codex_inject)
  target_link_libraries(bench_codex_inject PRIVATE jiv_fake_codex_app_server)
endif()
# The daemon and readiness tests run the codex stand-in.
if(TARGET test_drivers_codex)
  add_dependencies(test_drivers_codex fake_codex)
endif()
