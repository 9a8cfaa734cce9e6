# The backlog board's rules: the kanban column of a node, the order of the
# column names, whether a node still waits on a blocker, and the backlog
# lane's queue of a snapshot.
jiv_area(
  DEPS base/json_text base/text mux/records
  LIBS nlohmann_json::nlohmann_json)
