# The PR status review readers: for now the review lane of a pull request
# (code or documentation), from the repository's review inputs and its files.
jiv_area(
  DEPS base/json_text base/text github/facts loopcheck/engine pr_status/door pr_status/rows
  # The tests take the operator's opt-out claims.
  DEPS claims/store
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
