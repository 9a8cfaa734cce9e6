# The worker wake pass: Codex workers gone quiet on an unfinished node get a new
# turn or a resume, their lead a notice, and the wake a journal row so the same
# quiet episode is never woken twice; the `worker-wake` dry-run verb.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text config/agents_config
  DEPS claims/store drivers/codex evidence/truth_probe graph/store journal/event_store journal/events
  DEPS loopcheck/engine loopcheck/watch_expiry loops/lead os/bounded_cmd os/safe_read registry/row registry/state
  DEPS evidence/scrape home/state_layout pr_status/door session/lifecycle spawn/gate
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
# The PR gate's live facts are read through the status cache from the `gh` stand-in.
if(TARGET test_loops_wake)
  add_dependencies(test_loops_wake fake_gh)
endif()
