# The `resume` and `recover` verbs: the order in which the arguments, the route
# or re-entry plan, the gate, the session claim and the chosen route's delivery,
# respawn or exec run.
jiv_area(
  DEPS base/json_text base/result client/verbs resume/keeper_revival resume/routes
  DEPS claims/store graph/store journal/event_store registry/row registry/state
  DEPS base/text drivers/claude drivers/claude_bg drivers/codex evidence/truth_probe harness/capabilities home/paths journal/agents_event loops/reentry registry/adopt registry/doors registry/identity resume/lifecycle session/lifecycle
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fake_frame_server)
# The verbs' tests run the built program with the pi stand-in, and recover
# becomes the Claude stand-in.
if(TARGET test_client_resume)
  add_dependencies(test_client_resume jiv-agents fake_pi fake_claude)
endif()
