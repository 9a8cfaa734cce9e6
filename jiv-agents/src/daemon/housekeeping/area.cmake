# The fleet arms' housekeeping job: the six-hourly worktree sweep of the
# registry's repositories, the merge clean-up consumer, then the daily reclaim.
jiv_area(
  DEPS base/json_text base/text base/time_text daemon/context evidence/scrape home/paths home/reclaim os/atomic_file os/bounded_cmd os/safe_read registry/cleanup journal/event_store
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
