# The panes of a mux server: local panes whose pseudo-terminal the server holds
# (opened on a time-limited thread, the child started cleanly under one lock),
# keeper panes whose terminal a pane keeper process holds (start, Identify
# handshake, adoption, reader and writer), the shell integration rc files, the
# open-file ceiling probes, and the bounded channels every pane reader feeds.
# The terminal harness (testing/) runs a program on a pseudo-terminal for tests.
jiv_area(
  DEPS base/json_text base/result base/text mux/admission mux/session os/env os/process_proof os/pty_child protocol/keeper_frame
  LIBS Threads::Threads)
jiv_runs_programs(test_mux_pty)
# The terminal harness keeps a screen of what its program wrote.
target_link_libraries(jiv_mux_pty_testing PUBLIC vterm)
