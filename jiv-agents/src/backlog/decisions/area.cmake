# The backlog's reading of decisions: the graph's node entries, the node a
# decision's subject names, and what retires a coordination decision.
jiv_area(
  DEPS base/json_text base/result base/text graph/nodes graph/store registry/identity
  LIBS nlohmann_json::nlohmann_json)
