# The PR status review readers: the review lane of a pull request (code or
# documentation), from the repository's review inputs and its files, and the
# optional review bots' reviews and open threads.
jiv_area(
  DEPS base/json_text base/text github/facts loopcheck/engine pr_status/door pr_status/rows
  DEPS evidence/scrape loopcheck/coverage os/bounded_cmd
  # The tests take the operator's opt-out claims.
  DEPS claims/store
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
