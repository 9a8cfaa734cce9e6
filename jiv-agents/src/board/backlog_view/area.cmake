# The backlog board's rules: the kanban column of a node, the order of the
# column names and whether a node still waits on a blocker.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json)
