# Merge grants: the grant door ("grant-verdict" and "grant-queue"), the verdict
# of the durable grant a node's do rows keep for a pull request (held by a live
# claim or the live configuration, refused by the bound target manifest, an
# operator's grant from an agent session counted only in an attended turn), the
# queue of what grants authorize now, the time budget a grant request's git
# commands share (a per-thread deadline and its guard), the filter that finds a
# worktree's archived and terminal target manifests, and which target manifest
# binds a node or a branch across the repository's worktrees.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text board/scope claims/store config/agents_config feed/operator_witness
  DEPS graph/api graph/keeper graph/store home/paths home/state_layout loopcheck/engine merge/authority os/bounded_cmd
  DEPS os/safe_read session/lifecycle
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
