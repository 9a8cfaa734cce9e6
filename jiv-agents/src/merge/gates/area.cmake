# The merge gates' readers of a repository: for now the owner/repo of a GitHub
# remote and of a checkout's origin, which the PR status readers resolve a
# checkout's repository with.
jiv_area(
  DEPS backlog/pr_url base/text os/bounded_cmd)
