# The `attach` verb: the operator's terminal joined to a live agent through the
# mux thread portal, the Claude re-entry plan, the declared interactive_attach
# form of a thread row or the pi session of its (cwd, session id) pair, else a
# refusal read from the row's features.attach state.
jiv_area(
  DEPS base/json_text base/result claims/store client/verbs drivers/claude drivers/claude_bg drivers/pi
  DEPS evidence/scrape evidence/truth_probe harness/capabilities home/paths journal/agents_event loops/reentry
  DEPS os/bounded_cmd resume/lifecycle resume/routes
  DEPS journal/event_store os/pty_child registry/row registry/state
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_claims_store_testing)
# The verb's road runs the built program with the jiv, claude, pi and codex stand-ins.
if(TARGET test_resume_attach)
  jiv_runs_programs(test_resume_attach)
  add_dependencies(test_resume_attach jiv-agents fake_jiv fake_claude fake_pi fake_codex)
endif()
