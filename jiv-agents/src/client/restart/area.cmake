# The restart verb: swap the daemon for the build on disk, then heal what
# depends on the build (store keepers, the shared Codex app-server, mux servers)
# and prove the new daemon runs the installed program.
jiv_area(
  DEPS base/json_text base/result base/text base/version client/rpc drivers/codex_upgrade evidence/scrape fleet/census home/paths os/bounded_cmd os/process_proof protocol/wire registry/row registry/state
  # The PR watcher's refresh is one of the restart's steps.
  DEPS pr_watch/refresh)
# The tests run the real daemon program.
jiv_runs_programs(test_client_restart)
