# Whether CI on a repository's main branch is green, red or running at its head:
# the reading over `gh api` (the head commit, its runs and main's runs by
# workflow, the stale CI tokens of the failed and cancelled runs of main in the
# last 14 days, the incident of a cancelled run that never found a runner), its
# minute in the facts cache keyed by the origin's owner/repo, and the page text
# and stale lines the lead check-in shows.
jiv_area(
  DEPS base/json_text base/result base/time_text checkin/records github/facts github/facts_cache merge/gates pr/push
  LIBS nlohmann_json::nlohmann_json)
