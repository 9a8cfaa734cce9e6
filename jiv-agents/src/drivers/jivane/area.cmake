# The native harness driver: the sessions tree and transcript records of the
# `jivane` program, its launch spec and model endpoint, and the headless spawn
# and ask that run one turn of it per process under the agent's lock.
jiv_area(
  DEPS base/json_text home/state_layout base/result base/text base/time_text claims/store config/agents_config drivers/claude drivers/run_frame graph/lock harness/provider home/paths loopcheck/engine os/bounded_cmd os/census os/env os/safe_read registry/identity registry/state session/context_window
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  DEPS registry/row)
# The benchmark times an ask against the jivane stand-in.
add_dependencies(bench_jivane_ask fake_jivane)
