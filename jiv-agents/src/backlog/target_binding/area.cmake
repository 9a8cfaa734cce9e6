# `backlog target-binding`: before a target run claims anything, whether it
# continues on its node, adopts the node's open pull request from that PR's own
# worktree, is refused, or forks a follow-up child it files or finds.
jiv_area(
  DEPS backlog/create backlog/pr_url base/json_text base/result base/text github/facts graph/model graph/nodes graph/store
       os/bounded_cmd os/safe_read session/lifecycle
  LIBS nlohmann_json::nlohmann_json)
