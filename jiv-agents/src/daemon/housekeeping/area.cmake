# The six-hourly worktree sweep of the registry's repositories: its stamp, the
# mode of each repository, the summary parse and the `worktree_sweep` rows. The
# fleet arms' worktree-sweep step drives it.
jiv_area(
  DEPS base/json_text base/text base/time_text daemon/context home/paths os/atomic_file os/safe_read journal/event_store
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
