# `jiv backlog list`: the words it claims from the front door, its flags, the
# one query against the gathered backlog, the order its hits print in when the
# query asks for a sort (the nine sort fields and the stable comparator over
# their values, with the board order as the tie-break), and its three answers.
jiv_area(
  DEPS base/json_text base/text board/backlog_model board/backlog_view board/search_query mux/records mux/rows
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # The end-to-end test seeds a graph and runs the built program.
  DEPS base/testkit board/store_client graph/store)
jiv_runs_programs(test_board_backlog_list)
