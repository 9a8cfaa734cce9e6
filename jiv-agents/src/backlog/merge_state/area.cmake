# What the backlog learns from GitHub about a node's pull requests before it
# changes the node: the one error value of every GitHub read with its kind and
# remedy, one pull request's merge state, changed files and closure context,
# and the merge cross-check a close or a reopen makes.
jiv_area(
  DEPS base/json_text base/result base/text backlog/pr_link backlog/pr_url backlog/session github/facts_cache graph/nodes loops/runtime os/bounded_cmd pr/push
  LIBS nlohmann_json::nlohmann_json)
