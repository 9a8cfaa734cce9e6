# Reading GitHub through `gh`: the one seam every PR status reader runs it
# through (bounded in a directory), the counting wrapper and the JSON helper; and
# the facts read from what it answers (the cause of a failed CI job).
jiv_area(
  DEPS base/json_text base/regex base/result base/text loopcheck/reads loops/tick_ledger pr/heal_extract pr_status/rows
  DEPS pr_watch/latest_checks
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
