# The `resume` verb: the order in which the arguments, the route, the gate, the
# session claim and the chosen route's delivery or exec run.
jiv_area(
  DEPS base/json_text base/result client/verbs resume/routes
  DEPS claims/store graph/store journal/event_store registry/row registry/state
  DEPS base/text drivers/claude drivers/claude_bg drivers/codex evidence/truth_probe harness/capabilities home/paths journal/agents_event loops/reentry registry/adopt registry/doors registry/identity resume/lifecycle session/lifecycle
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fake_frame_server)
# The verb's tests run the built program with the pi stand-in.
if(TARGET test_client_resume)
  add_dependencies(test_client_resume jiv-agents fake_pi)
endif()
