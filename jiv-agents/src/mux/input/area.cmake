# The attached client's keys and mouse: the action table and key map with the
# prefix and the operator's rebinds, the input scanner, the cut-out of SGR mouse
# reports, the dispatch of key events, and the setting writes through `jiv
# config set`; the folds of overlay reads, the prompt text model with its key
# decoder (shared with the launcher), the one-line input field, the mail
# composer's draft files, the row, tab and section menus with the execution of
# their actions (the hold release a bounded child in the background), the
# lifecycle prompts, and the keys of the open menu, prompt and composer.
jiv_area(
  DEPS base/result base/text base/time_text board/backlog_model evidence/scrape mux/admission mux/backlog_board mux/bell mux/clipboard mux/pty mux/session mux/settings mux/styled mux/view mux/wire os/bounded_cmd
       os/env
       mux/links
  LIBS Threads::Threads utf8proc nlohmann_json::nlohmann_json
  TEST_LIBS jiv_mux_pty_testing jiv_fake_mux_server)
# The end-to-end tests run the real jiv in a terminal against the scripted server.
jiv_runs_programs(test_mux_input)
# The paste benchmark types into a terminal as the end-to-end tests do.
target_link_libraries(bench_mux_keys PRIVATE jiv_mux_pty_testing)
# The paste benchmark sets the paste beside the floor of the attach road (mux/pty).
target_link_libraries(bench_mux_keys PRIVATE jiv_mux_pty_floor)
# The yard's end-to-end test fetches its citizens through the jiv-py stand-in.
if(TARGET test_mux_input)
  add_dependencies(test_mux_input fake_jiv-py)
endif()
