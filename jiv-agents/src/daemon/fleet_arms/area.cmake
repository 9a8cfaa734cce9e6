# The fleet arms: the daemon's periodic supervision in one fixed order, each arm
# behind the arm gate, and the tick's own steps (the worktree-sweep step with its
# clean-up probe, executor and dry-run cache among them).
jiv_area(
  DEPS base/text base/time_text daemon/arm_gate daemon/context daemon/housekeeping daemon/reap daemon/reconcile
  DEPS daemon/scrape_sweep daemon/sweeps daemon/terminal_stop daemon/tool_activity evidence/scrape home/paths home/reclaim
  DEPS merge/reap os/bounded_cmd registry/cleanup
  # The periodic arms the tick calls.
  DEPS daemon/arms daemon/provider_cap arms/burn_watch arms/first_check arms/lead_eval arms/lead_wake arms/watch_expiry
  DEPS arms/codex_watch arms/merge_close arms/merge_reap arms/arm_watch config/agents_config journal/events
  DEPS arms/rundown daemon/sandbox_ingest arms/question_sweep arms/help_router
  DEPS arms/fleet_page needs/attention_arm mail/notice_pass daemon/machine_watch
  LIBS Threads::Threads
  # The tests read the journal the steps write.
  DEPS base/json_text journal/event_store
  TEST_LIBS jiv_base_time_text_testing)
