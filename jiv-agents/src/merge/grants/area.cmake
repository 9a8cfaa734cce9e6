# Merge grants, as far as they are built: the time budget a grant request's git
# commands share (a per-thread deadline and its guard), and the filter that finds
# a worktree's archived and terminal target manifests.
jiv_area(
  DEPS base/text)
