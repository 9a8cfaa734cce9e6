# The pull-request references a backlog node row carries, in the order the
# boards and the agent list take them, and which node each open pull request
# binds to.
jiv_area(
  DEPS base/json_text board/pr_closure graph/nodes
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
