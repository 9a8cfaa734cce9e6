# Disk reclaim: the reclaim lanes and their safe removal, the `reclaim` verb with its
# report and receipt, the login occupancy probe, and the daemon's daily pass.
jiv_area(
  DEPS os/fd base/json_text base/result base/text base/time_text config/agents_config drivers/claude fleet/build_dirs fleet/stale_spaces home/paths loops/runtime home/state_migrate home/state_root_drift home/tree_removal journal/event_store registry/cleanup registry/state os/atomic_file os/bounded_cmd os/env os/file_lock os/safe_read
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
