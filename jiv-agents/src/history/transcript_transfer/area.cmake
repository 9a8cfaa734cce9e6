# Transcript transfer: a harness session's transcript packed into a bundle with
# its origin record, written to a new file or sent over Magic Wormhole, and a
# received bundle placed into the same harness store without writing through
# anything that exists. The wormhole settings are built-in constants.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text history/transcript_tail net/wormhole os/atomic_file
       os/bounded_cmd os/safe_read registry/identity
  LIBS nlohmann_json::nlohmann_json fmt::fmt
  # The tests meet the local rendezvous server, Debian's relay and wormhole program.
  DEPS base/testkit
  TEST_LIBS jiv_net_wormhole_testing)
jiv_runs_programs(test_history_transcript_transfer)
