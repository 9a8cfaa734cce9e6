# The long-lived components of this machine (store, thread and pane keepers)
# found in the process table, whether each runs the build on disk, and the
# cycling of stale store keepers.
jiv_area(
  DEPS base/json_text base/text os/census)
