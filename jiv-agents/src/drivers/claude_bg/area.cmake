# Claude agents on Claude's own supervisor: the `claude --bg` launch, the
# background spawn with its registry row and receipt, and the ask that reaches a
# running worker through its messaging socket or the supervisor's control socket.
# It sits above the claim store (which stamps the child), the graph store (the
# per-agent lock) and the registry.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store drivers/claude drivers/harness_daemon graph/lock harness/capabilities harness/provider home/paths os/bounded_cmd os/env os/process_proof os/safe_read registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
  TEST_LIBS jiv_drivers_claude_testing
  DEPS registry/row
  # The resume plan tests a session id's shape.
  DEPS registry/identity)
