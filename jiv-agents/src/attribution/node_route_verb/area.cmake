# The node-route probe verb: what the session sweep would conclude about agent
# names and harness sessions the caller names, written as one JSON object.
# Reads only: the synthetic rows it builds are never written.
jiv_area(
  DEPS attribution/node_route base/json_text base/std_streams base/text config/agents_config
  DEPS gc/inventory gc/sweep graph/store home/paths registry/row
  # The tests stamp transcript lines with the present time.
  DEPS base/time_text
  LIBS nlohmann_json::nlohmann_json)
