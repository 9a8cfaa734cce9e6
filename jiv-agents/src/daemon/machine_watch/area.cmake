# The daemon's side of the machine watch: one machine sample per tick (load,
# CPU shares, a process census with its summaries and mux server issues, swap
# and memory, live registry rows) serialised for the `machine_sample` event, the
# process snapshot of a runaway process count, and the watch's memory,
# thresholds, process baseline and load verdict; the arm that runs one tick at
# most every 300 s, the compiler-cache watch and the capacity feed with the
# configured accounts' usage rows. The readers of what this writes live in
# fleet/capacity.
jiv_area(
  DEPS fleet/capacity fleet/census spawn/gate config/agents_config os/machine os/process_owner os/process_proof
  DEPS fleet/test_run fleet/orphan_reap os/bounded_cmd os/private_mode home/paths registry/row base/text
  DEPS base/result base/json_text base/time_text
  # The machine-load questions: the ask file and the outside groups.
  DEPS os/census os/env os/safe_read os/atomic_file home/state_layout needs/questions session/session_cost
  DEPS needs/projection needs/held evidence/scrape feed/operator_notice daemon/probes
  DEPS fleet/test_hold
  # The arm's tick: the compiler-cache watch, the fleet's share of the load, the
  # tick's journal and its ledger row.
  DEPS fleet/build_dirs daemon/lanes loops/runtime loops/tick_ledger
  # The tick tests read the journal back.
  DEPS journal/event_store
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_os_machine_testing)
# The end-to-end tick runs the real daemon.
if(TARGET test_daemon_machine_watch)
  jiv_runs_programs(test_daemon_machine_watch)
endif()
