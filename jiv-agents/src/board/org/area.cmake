# The org board of a lead's scope as its stop decision reads it, and the board
# document the check-in reads whole, with the records every board source shares.
jiv_area(
  DEPS base/json_text base/result board/budget
  LIBS nlohmann_json::nlohmann_json)
