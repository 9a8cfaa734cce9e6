# The roster reap: its verdicts on the rows of the harness's own background-agent
# listing (only rows provably the fleet's and quiet are retired), the summary of
# one run, and the report printed from that summary.
jiv_area(
  DEPS attribution/node_route attribution/planning_lane base/json_text base/text base/time_text config/agents_config
  DEPS drivers/claude gc/inventory gc/native gc/sweep graph/store home/paths journal/event_store journal/events registry/receipt
  DEPS registry/row registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
