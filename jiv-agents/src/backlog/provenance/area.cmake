# The `backlog provenance` verb: the launch edge of one node stamped from the
# caller's parent session, and the backfill of past edges from a hand-kept
# launch map (its table rows, session prefix matching and the log of each
# edge written).
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store graph/db graph/model graph/store home/paths os/private_mode os/safe_read registry/launch store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
