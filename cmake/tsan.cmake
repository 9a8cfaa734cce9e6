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
#
# Left out, and why. Measured here: a program run whole in this tree costs about
# what the plain tree spends on its tests one process each (five programs: 105 s
# against 140 s; the 99 threaded areas added last: 6 min at three processes, 2.5
# on CI's eight, the longest sharded). The rest of the suite (496 programs, 1.8 ks
# of plain test time: 412 programs of areas whose sources start no thread, and 84
# end-to-end programs, 0.28 ks) is left out for CI's time: the area tests run one
# thread each, so this tree would find nothing in them the plain and AddressSanitizer
# trees do not, building them with the checks again is most of this tree's cost, and
# the end-to-end programs not listed run the same daemon, workers and mux servers
# the listed ones start (now under the report options).
set(JIV_TSAN_TESTS
  test_graph_store=12 test_registry_state=3 test_claims_store test_journal_event_store=3
  test_journal_store_export test_daemon_core test_daemon_lanes test_daemon_lane_ask test_daemon_reconcile=2
  test_daemon_reports test_session_truth test_mux_server test_mux_session test_daemon_switchboard test_base_parallel
  e2e_agent_rm_test e2e_agent_stop_test=2 e2e_claude_bg_test=3 e2e_codex_exec_test e2e_codex_thread_ask_test
  e2e_codex_thread_spawn_test e2e_daemon_frames_test=3 e2e_daemon_lifecycle_test=3 e2e_daemon_load_test=4
  e2e_daemon_startup_test e2e_door_fuzz_test e2e_entry_cli_test e2e_hostile_state_test e2e_reconcile_test
  e2e_rename_verb_test e2e_reports_test test_mux_client=2 test_mux_input=2 test_mux_launcher test_mux_settings
  test_mux_pty test_worker_pane_keeper test_drivers_codex test_mux_admission test_mail_inject test_mux_view
  test_loopcheck_engine
  # The areas whose own sources start threads (std::thread, std::jthread, std::async,
  # pthread_create), besides those above.
  test_arms_help_router test_backlog_advance test_backlog_node_ids test_backlog_update_cli test_base_regex
  test_board_backlog_model test_board_org test_board_org_model test_board_pr_reads test_board_store_client
  test_claims_flight test_cli_entry test_client_resume=2 test_client_rpc test_daemon_active_backlog test_daemon_arms
  test_daemon_channels test_daemon_convert test_daemon_front_verbs test_daemon_probes test_daemon_rename
  test_daemon_revival test_daemon_role_migrate test_doctor_state_recovery test_drivers_agy test_drivers_claude
  test_drivers_claude_bg test_drivers_codex_exec test_drivers_gemini test_drivers_jivane test_drivers_opencode
  test_drivers_run_frame test_evals_arm test_evidence_truth_probe test_feed_operator_notice test_fleet_build_dirs
  test_fleet_capacity test_fleet_census test_fleet_test_hold test_gates_delivery test_gc_claude_stop test_gc_sweep
  test_github_facts_cache test_graph_keeper_serve test_harness_capabilities test_history_model_catalog
  test_history_transcript_transfer
  test_home_cutover test_home_paths test_home_state_layout test_home_state_migrate test_hooks_session_state
  test_hooks_write_gate test_install_doctor_update test_loopcheck_reads test_loops_arm_repair test_loops_lead_goal
  test_loops_target test_loops_verb test_mail_notice_pass test_merge_grants test_mux_backlog_board test_mux_cli=2
  test_mux_clipboard test_mux_connections test_mux_journal test_mux_questions test_mux_rows test_mux_wire
  test_needs_distress test_needs_questions test_net_wormhole test_os_atomic_file test_os_machine test_os_owner_lease
  test_os_safe_read test_plans_plan_doc test_plans_plan_doc_keeper test_plans_plan_stamp test_plans_plans_dirs
  test_plans_scratch test_pr_heal test_pr_watch_park test_pr_watch_sync test_protocol_wire
  test_registry_worktree_verdict test_resume_keeper_revival test_routing_route_gather test_rundown_day
  test_session_activity_fold test_session_compaction test_session_context_hooks test_spawn_compose test_spawn_gate
  test_store_store_conn test_teams_names test_teams_territory test_worker_store_keeper test_worker_stream
  test_needs_attention_arm test_web_bridge)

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
