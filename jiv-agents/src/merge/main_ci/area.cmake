# Whether CI on a repository's main branch is green, red or running at its head,
# as the lead check-in shows it: the reading's page text, its stale CI tokens
# (the failed and cancelled runs of main in the last 14 days) and their lines.
# The reading itself (the GitHub reads) is not built yet.
jiv_area(
  DEPS base/json_text base/time_text checkin/records pr/push
  LIBS nlohmann_json::nlohmann_json)
