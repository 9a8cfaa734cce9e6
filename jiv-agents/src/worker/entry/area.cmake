# The one entry of jiv-agents-worker: the process-wide signal disposition, the
# version, the lane chosen by its flag's priority, the stream lane's arguments,
# and each lane's outcome turned into one line on stderr and an exit code.
jiv_area(
  DEPS base/json_text base/result base/version fleet/build_dirs graph/keeper_serve worker/pane_keeper worker/paths_lane worker/store_keeper
       worker/stream
  # The first check and the node claim hand-over, set at start like every program's.
  DEPS claims/store journal/events session/first_check
  # Every node-row write meets the backlog's write gates.
  DEPS backlog/gates graph/store
  # The law lane and the handlers above it: the decisions verb, the decide door.
  DEPS backlog/decisions needs/decide os/safe_read plans/law_match
  LIBS nlohmann_json::nlohmann_json)
jiv_runs_programs(test_worker_entry)
