# The ThreadSanitizer tree (-DJIV_TSAN=ON, build-tsan in make test): the tests of
# the areas that run threads of their own and the end-to-end tests that start the
# daemon, with the four programs and the stand-ins they run. Every other test
# program of the tree is left out of its build and of its suite, so the tree
# builds the libraries under these and nothing more.
#
# A program's tests run whole, in one process per shard, not one process per
# test as in the other trees: a thread that one test leaves running meets the
# tests after it there, which is the race a test-per-process run never shows.
# `name=N` runs the program in N shards (gtest's own sharding), so a long
# program does not hold the suite up; the shards' tests still run in order.
#
# A new threaded area (the mux server, the worker lanes) adds its test program
# here, and an end-to-end test that starts the daemon its e2e_ program.
set(JIV_TSAN_TESTS
  test_graph_store=12 test_registry_state=3 test_claims_store test_journal_event_store=3
  test_journal_store_export test_daemon_core test_daemon_lanes test_daemon_lane_ask test_daemon_reconcile=2
  test_daemon_reports test_session_truth test_mux_server test_mux_session test_daemon_switchboard test_base_parallel
  e2e_agent_rm_test e2e_agent_stop_test=2 e2e_claude_bg_test=3 e2e_codex_exec_test e2e_codex_thread_ask_test
  e2e_codex_thread_spawn_test e2e_daemon_frames_test=3 e2e_daemon_lifecycle_test=3 e2e_daemon_load_test=4
  e2e_daemon_startup_test e2e_door_fuzz_test e2e_entry_cli_test e2e_hostile_state_test e2e_reconcile_test
  e2e_rename_verb_test e2e_reports_test test_mux_client=2 test_mux_input=2 test_mux_launcher test_mux_settings
  test_mux_pty test_worker_pane_keeper test_drivers_codex test_mux_admission test_mail_inject test_mux_view
  test_loopcheck_engine)

set(JIV_TSAN_REPORTS ${CMAKE_BINARY_DIR}/tsan-reports)
if(JIV_TSAN)
  # A test program reports on its own standard error, so the failing shard shows
  # the race; the test main sends the reports of the programs it starts (a
  # daemon's stderr goes to its log, or nowhere) to files in a folder of its own
  # under JIV_TEST_TSAN_REPORTS, fails the test during which one appears, and the
  # suite's last test reads them all. The daemon keeps TSAN_OPTIONS only in this
  # tree (os/env passes_to_daemon); workers and mux servers inherit it.
  list(APPEND JIV_TEST_ENV
    "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp:second_deadlock_stack=1"
    "JIV_TEST_TSAN_REPORTS=${JIV_TSAN_REPORTS}")
endif()

# The shards of the test program `tname` in this tree, in `outvar`: 0 when the
# tree leaves it out; every program is taken, unsharded, by the other trees.
function(jiv_tsan_shards tname outvar)
  set(${outvar} 1 PARENT_SCOPE)
  if(NOT JIV_TSAN)
    return()
  endif()
  set(${outvar} 0 PARENT_SCOPE)
  foreach(entry IN LISTS JIV_TSAN_TESTS)
    if(entry MATCHES "^${tname}(=([0-9]+))?$")
      if(CMAKE_MATCH_2)
        set(${outvar} ${CMAKE_MATCH_2} PARENT_SCOPE)
      else()
        set(${outvar} 1 PARENT_SCOPE)
      endif()
    endif()
  endforeach()
endfunction()

# Registers the shards of `tname` as the tests of this tree, each taking one
# processor slot; the one with the most shards (the longest run) starts first.
function(jiv_tsan_register tname shards)
  math(EXPR last "${shards} - 1")
  foreach(k RANGE ${last})
    set(name ${tname}.shard${k}of${shards})
    add_test(NAME ${name} COMMAND ${tname})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "${JIV_TEST_ENV};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${k}"
      RESOURCE_GROUPS processors:1 COST ${shards} FIXTURES_REQUIRED tsan_reports)
  endforeach()
endfunction()

# The target make test builds of this tree, and the report check around its suite:
# every shard requires the fixture whose set-up empties the report folder and whose
# clean-up fails on any report left in it.
function(jiv_tsan_finish)
  if(NOT JIV_TSAN)
    return()
  endif()
  set(programs "")
  foreach(entry IN LISTS JIV_TSAN_TESTS)
    string(REGEX REPLACE "=.*" "" t "${entry}")
    list(APPEND programs ${t})
  endforeach()
  add_custom_target(jiv_tsan)
  add_dependencies(jiv_tsan ${programs} ${JIV_PROGRAMS} jiv_fakes)
  set(check ${CMAKE_SOURCE_DIR}/cmake/tsan_reports.cmake)
  add_test(NAME tsan.ReportsAreClearedBeforeTheSuite
    COMMAND ${CMAKE_COMMAND} -DDIR=${JIV_TSAN_REPORTS} -DMODE=clear -P ${check})
  add_test(NAME tsan.NoProgramTheTestsStartedReportedARace
    COMMAND ${CMAKE_COMMAND} -DDIR=${JIV_TSAN_REPORTS} -DMODE=check -P ${check})
  add_test(NAME tsan.TheReportCheckFindsAStartedProgramsReport
    COMMAND ${CMAKE_COMMAND} -DDIR=${CMAKE_BINARY_DIR} -DMODE=selftest -P ${check})
  set_tests_properties(tsan.ReportsAreClearedBeforeTheSuite PROPERTIES FIXTURES_SETUP tsan_reports)
  set_tests_properties(tsan.NoProgramTheTestsStartedReportedARace PROPERTIES FIXTURES_CLEANUP tsan_reports)
endfunction()
