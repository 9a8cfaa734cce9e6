# The zcode harness driver: headless turns only, each a fresh zcode process that
# creates or resumes a session and prints stream-json lines; the spawn that
# registers the agent after its first turn and the ask that resumes it.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store drivers/claude drivers/run_frame home/paths
  DEPS journal/event_store os/atomic_file os/bounded_cmd registry/state spawn/gate
  LIBS fmt::fmt Threads::Threads nlohmann_json::nlohmann_json)
# The benchmark times a headless spawn against the zcode stand-in.
add_dependencies(bench_zcode_turn fake_zcode)
