# The `backlog session` verb: its usage and tracker-backend refusal, the steps
# its subcommands share (graph read, exact node resolution, phase, effective
# identity, open rows, the checkout's repository slug), the model a session
# observably ran read from its transcript, `session add`, the planning hold of
# `open` and `close`, `reap-open`, and `backfill` handed to the session backfill over this graph.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store claims/verbs graph/db drivers/claude drivers/codex graph/keeper graph/model graph/nodes graph/store harness/provider home/paths os/bounded_cmd os/env os/process_proof os/safe_read registry/state session/backfill
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
