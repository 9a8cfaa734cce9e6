# The long-lived components of this machine (daemon, store, thread and pane
# keepers, mux servers, the Codex app-server) found in the process table,
# whether each runs the build on disk, the cycling of stale store keepers, and
# the census verb over them.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text client/rpc drivers/codex fleet/build_dirs fleet/capacity home/paths home/state_migrate mux/session os/bounded_cmd os/fd os/safe_read os/census os/env os/process_proof protocol/keeper_frame protocol/wire
  # The mux rows' tests start a real mux server through the mux verbs' own helpers.
  DEPS mux/cli
  # census --workers is the top view.
  DEPS fleet/top
  TEST_LIBS jiv_mux_cli_testing jiv_base_time_text_testing)
# The census tests ask the real daemon.
jiv_runs_programs(test_fleet_census)
