# Recovery of lost event rows from the parked copies of a state root's stores:
# the primitives every comparison goes through (file and store digests with
# their write-ahead file, sidecar reads, read-only opens, identifier quoting,
# the integrity check, value keys and row signatures) and the inventory of the
# tables that own rows in each recovery family.
jiv_area(
  DEPS base/digest base/result base/text os/safe_read store/store_conn
  LIBS SQLite::SQLite3 fmt::fmt
  # The inventory's tests make real event stores.
  DEPS base/testkit journal/event_store)
