# The mux backlog board: the board view held by the client's View (query, lane
# mode, facets, columns and focus), its background fold with the cheap version
# probe and the write queue's notices, the saved board query, the sideline's
# view cycle, and its rendering into the filter bar, body, detail pane, hint
# and popups, painted through the view's board hook.
jiv_area(
  DEPS base/result base/text base/time_text board/backlog_model board/backlog_view board/backlog_write board/search_query
       board/store_client mux/clipboard mux/records mux/settings mux/styled mux/view mux/wire mux/links os/atomic_file os/env os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
  # The tests start a real store keeper on a seeded graph, and the real jiv in a terminal.
  DEPS base/testkit graph/store mux/pty
  TEST_LIBS jiv_mux_pty_testing)
jiv_runs_programs(test_mux_backlog_board)
