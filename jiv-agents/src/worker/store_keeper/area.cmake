# The graph store keeper lane of jiv-agents-worker: the store's socket path rule
# and private fallback directory, the seat lock, the store frame, one thread per
# connection with the spliced whole-graph reads, drain and status, and the
# accept loop that leaves when idle, drained, replaced on disk or orphaned.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text evals/scoreboard_escalation graph/keeper_serve graph/db graph/store os/env os/owner_lease os/private_mode plans/plan_doc_keeper protocol/wire
  LIBS fmt::fmt Threads::Threads
  # The tests claim a node and watch an owner process.
  DEPS claims/store os/process_proof
  # The plan-document tests read the plan events the keeper journals.
  DEPS journal/event_store
  # The benchmark holds the keeper's update against the named write in process.
  DEPS graph/writes)
jiv_runs_programs(test_worker_store_keeper)
