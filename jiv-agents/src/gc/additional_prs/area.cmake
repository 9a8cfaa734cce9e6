# The further pull requests of a backlog node beside its primary one: which of
# them are still open by the graph's own records, the PR states `gh` reads, and
# the merge states learned stamped on the nodes.
jiv_area(
  DEPS base/json_text base/result base/text graph/api graph/store home/paths loopcheck/reads registry/identity
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
