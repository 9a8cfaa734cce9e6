# The wake side of a stopped session: the names sessions are woken under
# (wake_names.json), the bounded `claude stop` child and the terminal-stop
# markers of sessions that ended for good, with the open pull request that vetoes
# one, and the terminal route of a session that did not deliver (its journals'
# rows, the help router and the node's claim).
jiv_area(
  DEPS base/json_text base/result base/text base/time_text drivers/claude graph/store home/paths os/atomic_file os/bounded_cmd os/safe_read registry/identity registry/rm_tombstone session/lifecycle
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  DEPS claims/store journal/event_rows journal/event_store loopcheck/engine needs/distress
  TEST_LIBS jiv_claims_store_testing)
# The help router's question leg asks the jiv stand-in.
if(TARGET test_resume_wake)
  add_dependencies(test_resume_wake fake_jiv)
endif()
