# The terminal side effects of a session the stop decision ends for good: the
# finalize driver and its writers, above the stop engine's reads.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store config/agents_config evidence/scrape fleet/incident gates/delivery_receipt home/paths home/state_layout journal/event_store loopcheck/coverage loopcheck/engine loopcheck/reads merge/authorized_door merge/authorized_merge os/atomic_file os/bounded_cmd os/env os/file_lock os/safe_read plans/plan_stamp pr_watch/canonical_check protocol/wire registry/receipt resume/wake review/freshness review/publish session/lifecycle store/store_conn
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
