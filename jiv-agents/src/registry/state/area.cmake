# The registry: rows and the registry document, and their persistence in
# graph.db (update transaction, checks, snapshots, receipts, liveness).
# The write guard refuses writes from a binary inside this source or build tree.
# Only the unit that reads these paths carries them, so the other units of a fresh
# clone still hit the compiler cache.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/validate.cpp PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON
  COMPILE_DEFINITIONS "JIV_LIB_SOURCE_DIR=\"${JIV_SRC_ROOT}\";JIV_LIB_BUILD_DIR=\"${CMAKE_BINARY_DIR}\"")
# row_guards.cpp and validate.cpp both define validate_single_live_ref, with
# different result types; in one batch they would not compile.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/row_guards.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# Test helpers of the same name as in the other tests (and row_guards.h beside validate.h)
# keep these units out of the unity batches.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/registry_doc_test.cpp ${CMAKE_CURRENT_LIST_DIR}/registry_entry_test.cpp ${CMAKE_CURRENT_LIST_DIR}/row_guards_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
jiv_area(
  DEPS base/json_text base/result base/revision_cache base/shell_quote base/text base/time_text base/version graph/lock graph/store graph/tables harness/capabilities home/paths home/state_layout journal/event_store journal/events os/atomic_file os/env os/private_mode os/process_proof os/safe_read registry/identity store/store_conn store/backup
  LIBS fmt::fmt nlohmann_json::nlohmann_json utf8proc
  # The ambient birth lineage reads the caller's parent edge from the claim store's identity.
  DEPS claims/store
  # Receipt staging names the Claude transcript store as the Claude driver finds it.
  DEPS drivers/claude)
