# Merge clean-up requests: the `merge_cleanup_` events of the agents journal
# folded into one request per id, with the ids of the requests that ended, for
# the worktree sweep's roots and the daemon's merge-reap pass.
jiv_area(
  DEPS base/json_text base/time_text home/paths journal/event_store
  LIBS nlohmann_json::nlohmann_json)
