# Heal: the failing checks of a pull request read against the failure-signature
# table and healed (reruns, automatic fixers, body edits, guarded pushes) for
# one pull request, every open one of a root, or several roots; the heal
# journal's rows, the follow-ups that file tasks and ideas, the status line and
# the detached background pass.
jiv_area(
  DEPS base/json_text base/regex base/result base/std_streams base/text base/time_text
  DEPS board/pr_closure claims/store evals/arm feed/fleet_task github/facts graph/nodes home/paths
  DEPS journal/event_rows journal/event_store journal/events loopcheck/coverage loops/pause loops/tick_ledger
  DEPS merge/admission merge/gates os/file_lock pr/check_supersession pr/heal_extract pr/heal_pid pr/heal_sweep
  DEPS pr/push pr_status/core pr_watch/gh_budget
  # Its tests run a real checkout with a bare origin (pr/rebase/testing).
  DEPS pr/rebase
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_pr_push_testing jiv_pr_rebase_testing)
