# The further pull requests of a backlog node beside its primary one: which of
# them are still open by the graph's own records, and the PR states `gh` reads.
jiv_area(
  DEPS base/json_text base/text loopcheck/reads registry/identity
  LIBS nlohmann_json::nlohmann_json)
