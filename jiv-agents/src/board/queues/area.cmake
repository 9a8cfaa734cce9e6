# The board's work queues: each queue's rows, count and status from the source
# reads they stand on, its JSON form, the board document over all of them with
# the team scope gate and the warnings, and the operator's lane file.
jiv_area(
  DEPS backlog/ready base/json_text base/result base/text board/budget board/classify board/pr_closure board/prs board/scope
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
