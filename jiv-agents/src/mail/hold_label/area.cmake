# The label a session's mail hold shows on the lead's check-in page: why mail
# is held back from the session right now, if it is.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json)
