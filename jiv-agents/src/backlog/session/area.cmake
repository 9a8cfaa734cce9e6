# The `backlog session` verb: its usage and tracker-backend refusal, the steps
# its subcommands share (graph read, exact node resolution, phase, effective
# identity, open rows, the checkout's repository slug), the model a session
# observably ran read from its transcript, and `session add`; the other
# subcommands are handed to the front end.
jiv_area(
  DEPS backlog/forward base/json_text base/result base/text base/time_text claims/store graph/db drivers/claude drivers/codex graph/keeper graph/model graph/nodes graph/store os/bounded_cmd os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
