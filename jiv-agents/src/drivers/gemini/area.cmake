# The Gemini harness driver: one headless `gemini -p` turn per child (confinement
# policy, command lines, run log, answer), and the one-shot spawn, the ask and
# the ask route that record those turns in the registry and the journal.
jiv_area(
  DEPS base/json_text base/result base/text claims/store config/agents_config drivers/claude drivers/run_frame graph/lock home/paths journal/event_store os/bounded_cmd os/env registry/state spawn/gate
  # The one-shot spawn keeps its store connections across its writes; the
  # benchmark's floor writes through the store door and the atomic file writer.
  DEPS os/atomic_file store/store_conn
  LIBS fmt::fmt Threads::Threads nlohmann_json::nlohmann_json)
# The benchmark times a one-shot spawn against the gemini stand-in.
add_dependencies(bench_gemini_turn fake_gemini)
