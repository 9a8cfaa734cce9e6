# The board's work queues: each queue's rows, count and status from the source
# reads they stand on, its JSON form, and the board document over all of them
# with the team scope gate and the warnings.
jiv_area(
  DEPS base/json_text board/budget board/scope
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
