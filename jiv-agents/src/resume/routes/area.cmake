# Bringing a stopped, parked or detached session back: the resume arguments, the
# route chosen from the harness's conversion stanza, the resume command and the
# pane relaunch argv, the resume gate with its node reservations, the per-session
# resume claims, delivery into a live or parked Claude session, the Codex route
# (a new turn over the app-server daemon, and a viewport pane onto a loaded
# thread whose pane died) and the resume hint of the reap receipts.
jiv_area(
  DEPS base/json_text base/result base/text claims/store harness/capabilities loops/reentry registry/state resume/pin resume/wake
  DEPS board/prs client/verbs drivers/claude drivers/claude_bg drivers/codex drivers/codex_exec evidence/truth_probe fleet/incident gc/sweep graph/store harness/provider home/paths resume/lifecycle
  DEPS registry/row
  LIBS nlohmann_json::nlohmann_json
  DEPS evidence/scrape journal/agents_event mail/inject os/bounded_cmd os/safe_read registry/doors registry/identity registry/receipt registry/self
  DEPS journal/event_store registry/row
  DEPS daemon/probes resume/keeper
  TEST_LIBS jiv_drivers_claude_testing jiv_fake_codex_app_server)
# The verb tests run the built program.
if(TARGET test_resume_routes)
  add_dependencies(test_resume_routes jiv-agents fake_codex fake_jiv)
endif()
