# The work graph store over graph.db: opening the database with its set-up and
# legacy imports, the kept write connection, the graph lock, the node-row
# pipeline, the export copy, the bridge between rows and node tables, node state
# and the legacy archive. These call one another both ways (the set-up imports
# through the bridge, the bridge opens the database), so they stay one area;
# graph.db's own layer (graph/db), the lock files (graph/lock) and backlog
# sharing (graph/share: every open captures through it, every committed write
# publishes through it, and the store hands it its open and lock) sit below.
# The share's tests of a whole replica and its benchmark live here, since they
# set the database up through the store's open.
# Test helpers of the same name as in the other tests keep this unit out of the unity batches.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/graph_store_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
jiv_area(
  DEPS backlog/pr_url base/std_streams base/digest base/parallel base/json_text base/result base/text base/time_text claims/store config/agents_config graph/db graph/lock graph/share os/env os/file_id store/backup graph/model graph/tables home/paths home/state_layout journal/event_store journal/events journal/store_remote os/atomic_file os/file_lock os/private_mode os/safe_read registry/identity store/store_conn
  LIBS SQLite::SQLite3 Threads::Threads fmt::fmt nlohmann_json::nlohmann_json utf8proc
  TEST_LIBS jiv_fake_hrana)
# The share benchmark talks to the stand-in primary.
if(TARGET bench_backlog_share)
  target_link_libraries(bench_backlog_share PRIVATE jiv_fake_hrana)
endif()
