# Headless Codex: the `codex exec` command lines with their sandbox grants, the
# runner that owns one exec child and reads its event stream, and the follow-up
# ask that resumes a headless session for one more turn.
jiv_area(
  DEPS base/std_streams base/json_text base/result base/text claims/store graph/lock config/agents_config drivers/claude drivers/codex drivers/harness_daemon drivers/run_frame harness/provider home/paths journal/event_store os/bounded_cmd os/env registry/state spawn/gate
  LIBS fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
  TEST_LIBS SQLite::SQLite3
  DEPS registry/row)
# The tests and the benchmark run the codex stand-in.
if(TARGET test_drivers_codex_exec)
  add_dependencies(test_drivers_codex_exec fake_codex)
endif()
if(TARGET bench_codex_exec)
  add_dependencies(bench_codex_exec fake_codex)
endif()
