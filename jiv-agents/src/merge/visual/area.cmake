# The visual-approval gate: a PR that changes the configured paint surface
# holds until the user has looked at it (an answered question page naming the
# PR whose answer came through the mux's own answer door, or a chat-attested
# role decision naming the PR and its head that an attended operator turn
# wrote), and the question page with the node's mux screenshots it files once
# per head through `jiv inbox outstanding ask`.
jiv_area(
  DEPS base/json_text base/text checkin/readers config/agents_config evidence/scrape feed/operator_witness home/paths
  DEPS journal/event_store merge/authorized_merge merge/gates needs/attention needs/escalation os/bounded_cmd os/entropy
  DEPS os/env spawn/gate
  # The tests seed the backlog the PR's node is found in.
  DEPS board/scope graph/store
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
