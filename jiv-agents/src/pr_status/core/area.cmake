# The PR status core: a pull request read over GitHub's REST API and rebuilt in
# the shape of a GraphQL PR view, with the reasons a read failed.
jiv_area(
  DEPS base/json_text base/result base/text github/facts os/bounded_cmd pr_status/rows
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
