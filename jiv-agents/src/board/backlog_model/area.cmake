# The backlog read model: one gathering of the board inputs (the rows of the
# graph or an outside tracker, live claims, board order, flow facts, scope)
# feeding the pure board builder of lanes, cells and cards, the query and its
# search fields, the node view, and the records' JSON exactly as the web board
# serves it.
jiv_area(
  DEPS base/json_text base/result base/shell_quote base/text board/backlog_view board/search_query board/search_sessions
       board/store_client mux/records mux/rows mux/wire os/env os/safe_read web/attention_api
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # The tests start a real store keeper on a seeded graph.
  DEPS base/testkit graph/store)
jiv_runs_programs(test_board_backlog_model)
