# Pull-request authoring, push half: the labelled bounded run of one outside
# read, `gh api` calls and the paginated listing; every check of a commit read
# as check rows and whether a run is in flight on a pushed head; push stamps,
# the bypass row and the preflight script; the history checks before a push;
# and the guarded `pr-push` verb.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text loopcheck/reads os/bounded_cmd os/env os/private_mode
  DEPS claims/store gates/ruling_evidence github/facts pr/check_supersession pr/rebase pr/test_delta pr/worktree
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_pr_rebase_testing)
