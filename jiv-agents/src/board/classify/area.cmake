# What drives each backlog node on the board (its team, a live worker, a claim
# whose holder may have stalled, or nobody, or what could not be measured), the
# claims that no longer hold, the claimed nodes the board checks, and the
# driver rows with a pull request first.
jiv_area(
  DEPS backlog/ready base/json_text board/budget board/prs evidence/truth_record
  LIBS nlohmann_json::nlohmann_json)
