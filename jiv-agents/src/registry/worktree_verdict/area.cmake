# The worktree verdict as the product asks it: the finished-work check's
# production lookups (the graph beside the agents home, the default claim
# store, the registry read once per thread) and the `worktree-reapable` verb.
# It sits above the sweep, whose graph reader it uses; the engine stays below.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text claims/store config/agents_config gc/sweep home/paths
  DEPS registry/cleanup registry/row registry/state
  # The tests write the graph the sweep reads.
  DEPS graph/store
  LIBS nlohmann_json::nlohmann_json)
