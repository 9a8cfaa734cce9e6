# What a session's harness left on disk, read as truth: transcript lines folded
# into tail summaries, OpenCode's database read as the same records, the
# observed model, and the process-wide cache of read cursors.
jiv_area(
  DEPS base/json_text base/parallel base/regex base/result base/text base/time_text claims/store drivers/claude harness/provider drivers/codex evidence/provenance gc/inventory home/paths mail/header os/env os/process_proof os/safe_read registry/row registry/state spawn/gate store/store_conn
  LIBS SQLite::SQLite3 fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
# The benchmark builds its OpenCode database with the tests' fixture.
if(TARGET bench_truth)
  target_link_libraries(bench_truth PRIVATE jiv_session_truth_testing)
endif()
