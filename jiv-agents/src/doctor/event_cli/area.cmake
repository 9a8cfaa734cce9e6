# The `jiv doctor event` command line: which command lines it claims, the option
# scan of its journal verbs, the store verbs (import, rows, export, prune) and
# their printing, envelope emission with the birth hand-off, the read
# projections of `rows`, `find` with its per-journal fold, and the hand-off of
# `recover` to the state recovery of `signals` to the signal report, and of
# `recover --copy-store` to the copy-store recovery.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text doctor/copy_recovery doctor/event_signals doctor/state_recovery journal/event_store os/safe_read session/first_check
  LIBS nlohmann_json::nlohmann_json
  # The end-to-end test runs the built program.
  DEPS base/testkit
  TEST_LIBS jiv_base_time_text_testing)
jiv_runs_programs(test_doctor_event_cli)
