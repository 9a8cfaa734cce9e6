# The gate a worker runs on a pull request body before it creates or edits the
# PR: the repository's own body check scripts, then the ruling citations; the
# `pr-body-check` verb, and the base ref a PR is compared against.
jiv_area(
  DEPS base/result base/std_streams base/text gates/ruling_evidence pr/push
  # Its tests check out a repository with a bare origin (pr/rebase/testing).
  DEPS pr/rebase
  TEST_LIBS jiv_pr_rebase_testing)
