# The pane keeper lane of jiv-agents-worker: one process per pane that holds the
# pseudo-terminal and its program so they outlive the mux server, serves one
# subscriber and any number of watchers on a private socket, keeps a ring of recent
# output cut on escape-sequence boundaries, and ends its child on request, on
# SIGTERM, when orphaned or when a test run's owner is gone.
jiv_area(
  DEPS base/json_text base/result base/text os/env os/owner_lease os/private_mode os/process_proof os/pty_child protocol/keeper_frame
       protocol/wire
  LIBS Threads::Threads)
jiv_runs_programs(test_worker_pane_keeper)
