# What the session sweep reads of the work graph: the backlog node rows of the
# graph that belongs to an agents home.
jiv_area(
  DEPS base/json_text base/result graph/store home/paths
  LIBS nlohmann_json::nlohmann_json)
