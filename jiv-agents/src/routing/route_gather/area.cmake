# The gathering side of the route slot: the lane vocabulary, agent profiles and
# routing policy, the model inventory, the completion of a route-slot request,
# the candidate record and its orderings, Codex model families, the inventory
# leg and the run modes the route-slot verb answers by itself.
#
# The build runs compile_lane_vocabulary (built on the vocabulary reader) over the
# shipped lane vocabulary: a document the reader refuses fails the build, and its
# checked lists are compiled in, so no run parses it. The text stays embedded for
# the test that the compiled lists are the document's.
set(_rg ${CMAKE_CURRENT_LIST_DIR})
jiv_area(
  DEPS base/codegen base/json_text base/result base/text config/agents_config drivers/codex harness/effort_surface os/safe_read session/context_window
  LIBS nlohmann_json::nlohmann_json
  EMBED slot_lanes_toml=data/slot_lanes.toml model_tiers_toml=data/model_tiers.toml
  EXCLUDE ${_rg}/vocabulary_text.cpp)

# The library takes the reader's object instead of compiling it again.
add_library(jiv_routing_route_gather_reader OBJECT ${_rg}/vocabulary_text.cpp)
target_sources(jiv_routing_route_gather PRIVATE $<TARGET_OBJECTS:jiv_routing_route_gather_reader>)
target_include_directories(jiv_routing_route_gather_reader PUBLIC ${JIV_SRC_ROOT})
target_link_libraries(jiv_routing_route_gather_reader PUBLIC jiv_base_result jiv_base_json_text jiv_config_agents_config)
jiv_use_pch(jiv_routing_route_gather_reader)
jiv_table_tool(jiv_compile_lane_vocabulary SOURCE ${_rg}/tool/compile_lane_vocabulary.cpp
  READER jiv_routing_route_gather_reader INPUT ${_rg}/data/slot_lanes.toml OUTPUT lane_vocabulary_lists.cpp
  OUTVAR _vocabulary_compiled COMMENT "Checking and compiling the lane vocabulary")
jiv_generated_sources(jiv_routing_route_gather ${_vocabulary_compiled})

# The benchmark times fill beside the TOML library's own parse of the same files.
if(TARGET bench_route_gather)
  target_link_libraries(bench_route_gather PRIVATE PkgConfig::TOMLPP)
endif()
