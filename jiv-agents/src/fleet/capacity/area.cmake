# Fleet capacity readings the spawn gate and the lead check-in take: the
# effective live cap from the per-host capacity state, the newest machine sample
# of the agents journal and its load budget, the machine runaway brake and the
# compiler-cache watch.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store home/paths home/state_layout journal/event_store os/env os/machine os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_os_machine_testing jiv_base_time_text_testing)
