# The merge reap pass: the daemon's side of a merged PR's clean-up requests.
# Once a minute (a stamp file keeps the period across restarts) each pending
# request waits out the retire grace, has its nodes' ship phases closed, its
# rows proved gone, stopped and removed, its worktree removed when no live
# process sits in it, and ends completed, refused or expired; until then it is
# held, with one notice an hour.
jiv_area(
  DEPS base/json_text base/text base/time_text home/paths home/state_layout journal/events merge/reap
  DEPS os/atomic_file os/bounded_cmd os/process_proof os/safe_read
  DEPS attribution/node_route daemon/arms daemon/blocking drivers/claude fleet/build_dirs fleet/test_run gc/native
  DEPS gc/phase_close gc/sweep pr/heal registry/cleanup registry/receipt registry/row registry/state resume/pane_stop teams/lead_state
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # The tests seed the graph, plant a build waiter and read the journal back.
  DEPS claims/store graph/store journal/event_store)
