# The board's work queues: each queue's rows, count and status from the source
# reads they stand on, and its JSON form in the board document.
jiv_area(
  DEPS base/json_text board/budget
  LIBS nlohmann_json::nlohmann_json)
