# What the daemon asks of the processes that host an agent rather than of the
# agent itself: the stream worker behind worker.sock, the pane keeper behind its
# socket and the mux behind a pane; the lane tests of a row; and the stop of a
# worker or keeper confirmed by its socket going down. Stop and removal both use them.
jiv_area(
  DEPS base/json_text base/result base/text daemon/context evidence/scrape home/paths os/bounded_cmd os/process_proof protocol/wire registry/state
  LIBS nlohmann_json::nlohmann_json)
