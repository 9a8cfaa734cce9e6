# The local worktree a pull request's head branch is checked out in, found from
# the PR's number through `gh` or from the branch, and the `pr-worktree` door.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text loopcheck/reads)
