# The records of corrections verification: the session ends and applied
# corrections, each correction scored by the sessions that ended around it,
# and the verdict rows.
jiv_area(
  DEPS base/json_text base/time_text
  LIBS nlohmann_json::nlohmann_json)
