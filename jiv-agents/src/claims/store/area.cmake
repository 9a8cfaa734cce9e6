# The claim store: claim records, claims directories, the claims database and its
# legacy import, acquire, renew and release, holder identity, host and process
# probes, audit events, the directory mutex and the liveness classification; the
# long-holds report, the release of a stopped session's claims, the views other
# subsystems take of claim records, and the lookup of a claim by its lock-file path.
jiv_area(
  DEPS base/std_streams
  DEPS base/json_text base/result base/text base/time_text home/paths home/state_layout journal/event_store journal/store_remote os/atomic_file os/bounded_cmd os/census os/env os/process_proof os/safe_read registry/identity store/store_conn
  LIBS SQLite::SQLite3 fmt::fmt nlohmann_json::nlohmann_json yaml-cpp
  TEST_LIBS jiv_fake_hrana)
