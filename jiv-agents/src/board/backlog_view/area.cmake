# The backlog board's rules: the kanban column of a node, the order of the
# column names, whether a node still waits on a blocker, and the backlog
# lane's queue of a snapshot; the board's scope (its resolution from the
# configuration, its wire form and its latching at a server's start) and where
# the backlog lives.
jiv_area(
  DEPS base/json_text base/text graph/model mux/records mux/settings os/bounded_cmd os/env
  LIBS nlohmann_json::nlohmann_json)
# The claim sweep is tried against the real jiv-agents as well as the stand-in.
jiv_runs_programs(test_board_backlog_view)
