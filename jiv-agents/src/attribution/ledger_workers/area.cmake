# The worker rows of the lead rundown: the agent roster read once per page, one
# HTML row per live worker of a node and a folded row of its former sessions.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text board/fold checkin/readers checkin/records
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
