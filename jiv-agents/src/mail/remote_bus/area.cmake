# The cross-host mail table in the shared remote store: its schema, the host
# names that address rows, the derived message ids, and the insert, seq lookup
# and sent-rows listing the sending side and the receiving daemon share.
jiv_area(
  DEPS base/digest base/result base/text journal/store_remote
  LIBS fmt::fmt
  TEST_LIBS jiv_fake_hrana SQLite::SQLite3)
