# Reading GitHub through `gh`: the one seam every PR status reader runs it
# through (bounded in a directory), the counting wrapper and the JSON helper; and
# the PR status facts read through it: merge blockers, the cause of a failed CI
# job, zero-job runs, branch CI history and the status cache key, behind one door;
# and the open Actions incidents of GitHub's status page (read with curl), which
# the PR status and main's CI reading show beside a red run.
jiv_area(
  DEPS base/json_text base/regex base/result base/text loopcheck/reads loops/tick_ledger pr/heal_extract pr_status/rows
  DEPS pr/check_supersession os/bounded_cmd
  # The status cache key: the auto-merge settings, merge-slot claims, review events and the hold check.
  DEPS base/digest claims/store config/agents_config evidence/scrape home/paths journal/event_store
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
