# The attention projection the needs items view, the web board and the mux
# read: the recent answers joined with their questions and deliveries, and who
# holds the team that owns an item's node. (The items themselves, the page
# reader and the answer writer are needs/attention's.)
jiv_area(
  DEPS base/json_text base/text base/time_text board/scope graph/store home/paths needs/attention registry/state teams/owner_ladder
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
