# The node side tables of graph.db and their statements.
jiv_area(
  DEPS base/json_text base/parallel base/result base/time_text graph/model store/store_conn
  LIBS SQLite::SQLite3 fmt::fmt)
