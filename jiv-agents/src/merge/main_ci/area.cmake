# Whether CI on a repository's main branch is green, red or running at its head,
# as the lead check-in shows it: the reading's page text and its stale-run lines.
# The reading itself (the GitHub reads) is not built yet.
jiv_area(
  DEPS base/json_text base/time_text checkin/records
  LIBS nlohmann_json::nlohmann_json)
