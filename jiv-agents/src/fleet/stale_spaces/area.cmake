# Space directories no registered worktree uses any more: the worktree names git
# lists, and a space slug decoded back to the repository directory it names.
jiv_area(
  DEPS base/text)
