# Merge grants, as far as they are built: the grant door (its operations not
# built yet, every one answering unknown), the time budget a grant request's git
# commands share (a per-thread deadline and its guard), the filter that finds a
# worktree's archived and terminal target manifests, and which target manifest
# binds a node or a branch across the repository's worktrees.
jiv_area(
  DEPS base/text home/state_layout loopcheck/engine os/bounded_cmd os/safe_read session/lifecycle
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
