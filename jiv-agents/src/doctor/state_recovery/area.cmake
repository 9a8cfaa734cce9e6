# Recovery of lost event rows from the parked copies of a state root's stores:
# the primitives every comparison goes through (file and store digests with
# their write-ahead file, sidecar reads, read-only opens, identifier quoting,
# the integrity check, value keys and row signatures), the inventory of the
# tables that own rows in each recovery family, the audit with its packet
# digest, the batch directory with its verified snapshots, apply, and the
# `recover` command (its scan, the dry run, the copy proof and the approval
# gate in front of a live apply).
#
# Departures: the decisions child is bounded (60 s, then its process group is
# killed and the approval read fails), and the recovery writer lock is held by
# its descriptor so that every way out of apply releases it.
jiv_area(
  DEPS base/digest base/json_text base/result base/text base/time_text home/paths os/bounded_cmd os/env os/fd os/file_lock os/safe_read store/store_conn
  LIBS SQLite::SQLite3 fmt::fmt nlohmann_json::nlohmann_json
  # The tests make real event stores, and one runs the built program.
  DEPS base/testkit journal/event_store)
jiv_runs_programs(test_doctor_state_recovery)
