# The Codex watch arm: CI watches woken as soon as their PR settles and the
# watches of unloaded Codex threads dropped, then the quiet worker ladder
# (nudges, resume, salvage onto a recovery branch, help from the node's lead).
jiv_area(
  DEPS base/result base/text base/time_text drivers/codex loopcheck/watch_expiry journal/events fleet/burn_watch
  DEPS arms/burn_watch claims/store gc/inventory graph/store home/state_layout mail/inject os/bounded_cmd
  DEPS os/process_proof os/safe_read pr_status/door registry/receipt registry/row registry/state resume/routes
  DEPS evidence/scrape daemon/context
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fake_codex_app_server)
# The resume roads run the `jiv` stand-in.
if(TARGET test_arms_codex_watch)
  add_dependencies(test_arms_codex_watch fake_jiv)
endif()
