# The attention projection the needs items view, the web board and the mux
# read: the recent answers joined with their questions and deliveries, and who
# holds the team that owns an item's node. (The items themselves, the page
# reader and the answer writer are needs/attention's.)
jiv_area(
  DEPS base/json_text base/time_text home/paths needs/attention teams/owner_ladder
  LIBS nlohmann_json::nlohmann_json)
