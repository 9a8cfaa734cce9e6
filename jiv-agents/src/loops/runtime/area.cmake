# The loop runtime: its error and cancel types, the loop journal (rows written to
# the project journal and its global mirror, terminations read back) and the walk
# that dispatches a queue's units until the queue, the budget or a cancel ends it.
jiv_area(
  DEPS base/std_streams
  DEPS base/json_text base/result base/text base/time_text claims/store drivers/claude evidence/scrape home/paths journal/event_store os/bounded_cmd os/env session/lifecycle session/truth store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
