# The PR status payload as a finished answer: its one-line verdict, the notes
# any payload carries (failures, rerun recovery, coverage recompute, incident),
# the notes of a payload served from the cache, and the error payload of a PR
# that could not be read; and the notes only a fresh composition writes:
# unsettled checks, optional review findings, review coverage and the lander.
jiv_area(
  DEPS base/json_text merge/main_ci pr_status/rows
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
