# Recovery of lost event rows from the parked copies of a state root's stores:
# the primitives every comparison goes through (file and store digests with
# their write-ahead file, sidecar reads, read-only opens, identifier quoting,
# the integrity check, value keys and row signatures), the inventory of the
# tables that own rows in each recovery family, the audit with its packet
# digest, and the `recover` command's scan and dry run.
jiv_area(
  DEPS base/digest base/json_text base/result base/text home/paths os/env os/safe_read store/store_conn
  LIBS SQLite::SQLite3 fmt::fmt nlohmann_json::nlohmann_json
  # The inventory's tests make real event stores.
  DEPS base/testkit journal/event_store)
