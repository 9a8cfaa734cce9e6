# The work graph store: the bounded graph lock and its ticket queue, the node-row
# pipeline, the locked mutation and its verb frame, the aggregate write and load
# paths of the node tables, the row queries, the typed API's reads and writes,
# the claim projection (over the least of the claim store) and `graph-get`.
jiv_area(NAME graph
  SOURCES
    agent_lock.cpp
    lock_queue.cpp
    graph_store.cpp
    graph_store_rows.cpp
    graph_store_text.cpp
    graph_keeper.cpp
    graph_get.cpp
    node_reading.cpp
    claims.cpp
    backlog/mod_write.cpp
    backlog/mod_load.cpp
    backlog/mod_query.cpp
    backlog/api_rw.cpp
    backlog/state_prose.cpp
    backlog/note_history.cpp
  TESTS
    lock_queue_test.cpp
    graph_store_rows_test.cpp
    graph_store_text_test.cpp
    graph_keeper_test.cpp
    graph_store_test.cpp
    backlog/mod_test.cpp
    backlog/api_rw_test.cpp
    backlog/entities_test.cpp
  DEPS foundation journal registry registry_store backlog_model
  LIBS SQLite::SQLite3 fmt::fmt nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)
