# The route slot: the lane a spawn takes among its profile's declared lanes, the
# composition's journal line and the route-slot verb; route recovery of a Claude
# session whose row lost its route.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text cli/door config/agents_config os/safe_read routing/route_gather
  DEPS drivers/claude registry/state resume/pin
  LIBS nlohmann_json::nlohmann_json
  DEPS registry/row claims/store cli/state_verb os/env spawn/gate home/paths
  # The audit: the config facts through the front door, the decision log and the registry.
  DEPS evidence/scrape graph/api os/bounded_cmd
  TEST_LIBS jiv_base_time_text_testing)
