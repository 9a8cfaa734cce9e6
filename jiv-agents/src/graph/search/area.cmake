# Node search: the index hits of `nodes_fts` by relevance, then the raw rows
# the index does not cover. It reads through the store's read connection,
# which sets a database up first.
jiv_area(
  DEPS base/result graph/db graph/store store/store_conn
  LIBS fmt::fmt)
