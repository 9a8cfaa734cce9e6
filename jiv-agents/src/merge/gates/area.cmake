# The merge gates' readers of a repository: the owner/repo of a GitHub remote
# and of a checkout's origin, which the PR status readers resolve a checkout's
# repository with; and the rules the gates apply to what they read (a PR's file
# listing, the overlap of two change sets, a PR's ledger entries, an origin's
# segments, the screenshot order).
jiv_area(
  DEPS backlog/pr_url base/json_text base/text home/paths merge/authorized_merge os/bounded_cmd os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
