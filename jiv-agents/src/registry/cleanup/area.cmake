# What a removed registry row leaves outside the registry and how it is cleaned
# up: the Codex session index lines, the Claude background job, the linked git
# worktree (with the reapable gate it asks), the repositories the reclaim lanes
# sweep, and the guards that keep registry rows from vanishing unaccounted.
jiv_area(
  DEPS base/json_text base/result base/text daemon/blocking drivers/claude home/paths journal/event_store journal/events os/atomic_file os/bounded_cmd os/file_lock os/safe_read registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  DEPS registry/row
  # The finished-work check: the tree's session manifest, its branch's node ids, the prune setting.
  DEPS config/agents_config graph/nodes session/lifecycle)
