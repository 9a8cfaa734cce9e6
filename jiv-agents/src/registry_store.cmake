# Registry persistence: the registry tables in graph.db, the locked update
# transaction with its checks, snapshots and atomic state files, reap receipts,
# process proof, the graph database's location and connections, and the doors
# registry-commit, registry-json and pending-session-row.
set(_registry_store_deps foundation journal registry harness)
# The graph lock and the backlog node tables live in areas that may come later
# in the build; link them when they are there.
foreach(_area graph backlog backlog_model nodes)
  if(TARGET jiv_${_area})
    list(APPEND _registry_store_deps ${_area})
  endif()
endforeach()
jiv_area(NAME registry_store
  SOURCES
    process_proof.cpp
    row_verdict.cpp
    shell_quote.cpp
    state/atomic_file.cpp
    state/row_helpers.cpp
    state/snapshot.cpp
    state/decode.cpp
    state/validate.cpp
    state/update.cpp
    state/accounting.cpp
    registry_guard.cpp
    registry_store.cpp
    registry_read.cpp
    registry_commit.cpp
    registry_json.cpp
    pending_session_row.cpp
    receipt.cpp
    receipt_stage.cpp
    backlog/db.cpp
    backlog_share.cpp
  TESTS
    process_proof_test.cpp
    state/atomic_file_test.cpp
    state/row_helpers_test.cpp
    registry_guard_test.cpp
    receipt_test.cpp
    registry_store_test.cpp
    state/update_test.cpp
    state/checks_test.cpp
    backlog/db_test.cpp
  DEPS ${_registry_store_deps}
  LIBS SQLite::SQLite3 fmt::fmt nlohmann_json::nlohmann_json OpenSSL::Crypto utf8proc)
target_compile_definitions(jiv_registry_store PRIVATE
  JIV_LIB_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}" JIV_LIB_BUILD_DIR="${CMAKE_BINARY_DIR}")
