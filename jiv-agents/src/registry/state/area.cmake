# The registry: rows and the registry document, and their persistence in
# graph.db (update transaction, checks, snapshots, receipts, liveness).
jiv_area(
  DEPS base/json_text base/result base/shell_quote base/text base/time_text base/version graph/store harness/capabilities home/paths home/state_layout journal/events os/atomic_file os/env os/process_proof registry/identity store/store_conn store/backup
  LIBS fmt::fmt nlohmann_json::nlohmann_json utf8proc)
# The write guard refuses writes from a binary inside this source or build tree.
target_compile_definitions(jiv_registry_state PRIVATE
  JIV_LIB_SOURCE_DIR="${JIV_SRC_ROOT}" JIV_LIB_BUILD_DIR="${CMAKE_BINARY_DIR}")
