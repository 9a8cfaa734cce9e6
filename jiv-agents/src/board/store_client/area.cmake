# The jiv side of the graph store keeper: the keeper's socket found by the
# keeper's own rule, one framed request and reply per call (or one run of the
# worker's one-shot store lane when no keeper listens), and the records of a
# keeper answer that jiv reads into its own form.
jiv_area(
  DEPS base/json_text base/result board/backlog_view mux/settings os/bounded_cmd os/env os/fd worker/store_keeper
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # The tests serve the store frame themselves and start a real keeper.
  DEPS base/testkit graph/store)
jiv_runs_programs(test_board_store_client)
