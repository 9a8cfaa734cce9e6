# The registry's persistence in graph.db: the store and its reads, the update
# transaction, its checks, snapshots, resets and held journal, liveness, and the
# birth lineage of spawned rows.
# The write guard refuses writes from a binary inside this source or build tree.
# Only the unit that reads these paths carries them, so the other units of a fresh
# clone still hit the compiler cache.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/validate.cpp PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON
  COMPILE_DEFINITIONS "JIV_LIB_SOURCE_DIR=\"${JIV_SRC_ROOT}\";JIV_LIB_BUILD_DIR=\"${CMAKE_BINARY_DIR}\"")
jiv_area(
  DEPS base/json_text base/result base/revision_cache base/text base/time_text base/version graph/lock graph/store graph/tables home/paths home/state_layout journal/event_store journal/events os/atomic_file os/census os/env os/private_mode os/process_proof os/safe_read registry/identity registry/receipt registry/row store/store_conn store/backup
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # The ambient birth lineage reads the caller's parent edge from the claim store's identity.
  DEPS claims/store)
