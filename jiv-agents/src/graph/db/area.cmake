# The backlog graph database's own layer: where graph.db and its anchor lie,
# its error, the `graph_meta` table with its versions and markers, the schema
# checks an open makes, the full-text index of nodes, the v3-to-v4 rebuild and
# the note journal beside the graph. Opening the database with its set-up and
# legacy imports sits above, in graph/store, since the imports write through the
# bridge between rows and node tables.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text graph/model graph/tables home/state_layout os/private_mode os/safe_read store/backup store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
