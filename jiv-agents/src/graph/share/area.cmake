# Backlog sharing between the machine's own graph.db and a shared primary: the
# change capture every write connection of the graph registers (the writer
# function, the guard and capture triggers, the outbox), the change records with
# their netting and replay order, sending the outbox as one compare-and-swap
# batch, bringing the replica up to the primary's change log, taking the
# primary's rows back after a refused batch, the first seed and the `claim
# backlog` verb. The graph store sits above it: its opens capture through it
# and its writes publish through it, and it hands the share its ordinary open
# and its lock (`StoreAccess`).
jiv_area(
  DEPS base/digest base/json_text base/result base/std_streams base/text base/time_text claims/store graph/db graph/model
  DEPS journal/store_remote store/store_conn
  LIBS SQLite::SQLite3 fmt::fmt nlohmann_json::nlohmann_json)
