# The agy harness: the keeper lane's permission posture, the command line that
# mints a conversation and the bounded minting run; and the one-shot headless
# turn (trusted folder, run log, answer), with the refusal of a stateful ask.
jiv_area(
  DEPS base/json_text base/result base/text drivers/codex harness/capabilities os/bounded_cmd os/env
  DEPS claims/store drivers/claude drivers/run_frame home/paths journal/event_store os/atomic_file registry/state spawn/gate
  LIBS fmt::fmt Threads::Threads nlohmann_json::nlohmann_json)
# The benchmark times a one-shot spawn against the agy stand-in.
add_dependencies(bench_agy_turn fake_agy)
