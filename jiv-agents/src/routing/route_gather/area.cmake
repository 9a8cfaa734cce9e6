# The gathering side of the route slot: the lane vocabulary, agent profiles and
# routing policy, the model inventory, the completion of a route-slot request,
# the candidate record and its orderings, Codex model families, the inventory
# leg and the run modes the route-slot verb answers by itself.
jiv_area(
  DEPS base/json_text base/result base/text config/agents_config drivers/codex harness/effort_surface os/safe_read session/context_window
  LIBS nlohmann_json::nlohmann_json
  EMBED slot_lanes_toml=data/slot_lanes.toml model_tiers_toml=data/model_tiers.toml)
# The benchmark times fill beside the TOML library's own parse of the same files.
if(TARGET bench_route_gather)
  target_link_libraries(bench_route_gather PRIVATE PkgConfig::TOMLPP)
endif()
