# The panes of a mux server: local panes whose pseudo-terminal the server holds
# (opened on a time-limited thread, the child started cleanly under one lock),
# keeper panes whose terminal a pane keeper process holds (start, Identify
# handshake, adoption, reader and writer), the shell integration rc files, the
# open-file ceiling probes, and the bounded channels every pane reader feeds.
# The terminal harness (testing/) runs a program on a pseudo-terminal for tests.
jiv_area(
  DEPS base/json_text base/result base/text mux/admission mux/session os/census os/env os/fd os/process_proof os/pty_child protocol/keeper_frame
  LIBS Threads::Threads)
jiv_runs_programs(test_mux_pty)
# The terminal harness keeps a screen of what its program wrote.
target_link_libraries(jiv_mux_pty_testing PUBLIC vterm)
# The floor of the attach road (testing/floor/): the same threads and crossings
# doing nothing but hand the bytes on, for the benchmarks that set the attach
# client against it. Only those benchmarks link it; no test or program does.
add_library(jiv_mux_pty_floor STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/testing/floor/handoff_floor.cpp)
target_include_directories(jiv_mux_pty_floor PUBLIC ${JIV_SRC_ROOT})
target_link_libraries(jiv_mux_pty_floor PUBLIC Threads::Threads)
