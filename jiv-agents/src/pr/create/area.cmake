# `pr-create`: opens the pull request of a worktree's branch through
# `gh pr create`, after refusing a duplicate of an open pull request (an
# overlapping subject touching the same files) and a body the owners gate
# refuses; `--check-only` runs the refusals alone.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text board/budget pr/body_check pr/list pr/push
  DEPS pr/test_delta
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # Its tests check out a repository with a bare origin and read a `gh` stand-in.
  DEPS pr/rebase
  TEST_LIBS jiv_pr_rebase_testing jiv_pr_push_testing)
