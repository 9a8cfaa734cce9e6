# The daemon's drive of the teams' active backlogs: the supervisor with its
# mission drain loops and per-project fan-out loops, the drain tick, member
# dispatch through `backlog advance`, and the settling of what was dispatched.
# The tasks' coroutines instantiate Asio templates over local lambdas, which a
# unity batch (read by the compiler as a header) would warn about.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/supervisor.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
jiv_area(
  DEPS base/result base/text graph/nodes teams/drain loops/runtime loops/pause loops/tick_ledger fleet/incident
  DEPS claims/store journal/events home/paths evidence/scrape os/bounded_cmd os/env daemon/blocking backlog/gates
  LIBS Boost::headers Threads::Threads fmt::fmt nlohmann_json::nlohmann_json
  # The tests seed node claims and read the journals back, and write the
  # backlog a territory stop compiles against.
  DEPS journal/event_store graph/store board/scope
  TEST_LIBS jiv_claims_store_testing)
# The drive's tests run the jiv stand-in.
if(TARGET test_daemon_active_backlog)
  jiv_runs_programs(test_daemon_active_backlog)
  add_dependencies(test_daemon_active_backlog fake_jiv)
endif()
