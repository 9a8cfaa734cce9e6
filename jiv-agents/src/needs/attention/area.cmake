# The operator's attention: the item and answer records with their JSON forms
# and orders, the projection of question journals, question pages and the
# operator's lane into items with their readiness problems, the attention
# page's front matter (read and written through yaml-cpp) and page reader,
# and the agent-side arm: the attention directory, every item of a state
# directory and repository, page stems, and answers recorded as question
# journal rows under the answer lock.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text board/scope claims/store graph/lock home/paths journal/event_store needs/escalation needs/held os/atomic_file os/env os/safe_read registry/row registry/state spawn/gate
  # The router reads the backlog graph, the live teams and the workspaces.
  DEPS teams/territory
  LIBS fmt::fmt nlohmann_json::nlohmann_json yaml-cpp)
