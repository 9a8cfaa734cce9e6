# The store request door of the graph store keeper and of the one-shot store
# lane: the shared store state with its version-keyed cache and gated reads, the
# write ledger and gate counters, the named graph operations, the ready board's
# parameters and claim overlay, the dispatcher of the store methods, and the
# one-shot lane with its write guard and keeper scan. It sits above the row
# helpers of graph/keeper, which the typed API and the claim verbs use too.
jiv_area(
  DEPS backlog/api_writes backlog/ready backlog/scoreboard base/digest base/json_text base/parallel base/result base/text base/time_text claims/store graph/api graph/db graph/keeper graph/model graph/search graph/store graph/writes journal/store_remote needs/held os/env registry/ledger os/safe_read protocol/wire store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)

jiv_runs_programs(test_graph_keeper_serve)
