# Bringing a thread-lane session back in a new pane keeper: the keeper started
# around the harness's resume command line, proven to be the one that answers on
# the row's thread socket for the resumed session, its child seen to survive,
# and only then the row flipped to a live thread row and the message delivered.
jiv_area(
  DEPS base/json_text base/result base/text claims/store daemon/context daemon/convert daemon/probes drivers/agy
  DEPS harness/capabilities home/paths journal/agents_event mail/inject os/bounded_cmd os/file_lock os/private_mode
  DEPS os/process_proof os/pty_child protocol/keeper_frame registry/row registry/state resume/routes
  DEPS journal/event_store
  LIBS nlohmann_json::nlohmann_json)
# The revival tests run the real keeper around a stand-in harness.
if(TARGET test_resume_keeper_revival)
  jiv_runs_programs(test_resume_keeper_revival)
  add_dependencies(test_resume_keeper_revival fake_pi)
endif()
