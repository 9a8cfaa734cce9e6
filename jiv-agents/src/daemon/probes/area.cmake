# What the daemon asks of the processes that host an agent rather than of the
# agent itself: the stream worker behind worker.sock, the pane keeper behind its
# socket and the mux behind a pane; the lane tests of a row; the stop of a
# worker or keeper confirmed by its socket going down; the end of a daemon-held
# Codex thread; and the row a lifecycle request names. Stop and removal both use them.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store client/verbs daemon/context evidence/scrape home/paths journal/event_store os/bounded_cmd os/process_proof protocol/keeper_frame protocol/wire registry/identity registry/rm_tombstone registry/state resume/lifecycle resume/pane_stop
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  DEPS registry/row
  TEST_LIBS jiv_claims_store_testing)
