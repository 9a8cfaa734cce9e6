# The backlog's scans of GitHub per repository: open nodes grouped by the
# repository they work in, each repository's open and merged pull requests
# listed once a pass, and the nodes whose merged pull request was reverted.
jiv_area(
  DEPS backlog/merge_state backlog/pr_url backlog/ready board/prs base/json_text base/regex base/result base/text graph/model graph/nodes loops/runtime os/bounded_cmd pr/push
  LIBS nlohmann_json::nlohmann_json)
