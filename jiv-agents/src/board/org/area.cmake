# The org board of a lead's scope as its stop decision reads it, and the board
# document the check-in reads whole.
jiv_area(
  DEPS base/json_text base/result
  LIBS nlohmann_json::nlohmann_json)
