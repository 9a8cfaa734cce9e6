# The merge close arm: every 15 minutes the backlog reconcile closes the nodes
# whose pull requests merged, and one tick row says how many, or why nothing
# was done (loops paused, a fleet stop, a held flight, a failed run).
jiv_area(
  DEPS base/result base/text daemon/arms daemon/context evidence/scrape home/paths loops/pause os/bounded_cmd
  LIBS nlohmann_json::nlohmann_json
  # The tests read the tick rows back.
  DEPS journal/event_store)
# The reconcile runs the `jiv` stand-in.
if(TARGET test_arms_merge_close)
  add_dependencies(test_arms_merge_close fake_jiv)
endif()
