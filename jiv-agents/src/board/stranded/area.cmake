# Linked worktrees of open high-priority nodes: how much uncommitted and
# unpushed work each holds, how long it has been idle, and whether dispatching
# its node resumes in it; measured with bounded git runs under the board budget.
jiv_area(
  DEPS base/json_text base/result base/text board/budget board/pr_closure board/prs graph/nodes
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
