# The agent list's rows: each registry row with the session truth measured for
# it, its liveness and progress words, and the attention order; below the
# daemon core, so the inbox reads a worker's progress the way the list does.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text daemon/context evidence/truth_probe os/process_proof protocol/wire registry/identity registry/row registry/state
  LIBS nlohmann_json::nlohmann_json
  # Node pull requests from the backlog graph, retired sessions from the removal records.
  DEPS board/prs gc/removals graph/store os/env registry/row store/store_conn
  DEPS journal/events registry/receipt
  # The session metrics served with every row.
  DEPS session/model_price)
