# The `loop` verb: the target driver of `loop run` (the target manifest and its
# one-unit queue), the lead driver's queue (a teamed scope's lead respawned and
# billed from its manifest), loop readiness and the raw goal commands.
jiv_area(
  DEPS base/std_streams
  DEPS base/json_text base/result base/text base/time_text drivers/codex harness/capabilities home/paths journal/event_store loops/cancel loops/lead_goal loops/runtime os/bounded_cmd os/env os/safe_read store/store_conn
  # The lead queue: the scope's manifest, its territory and the registry's live leads.
  DEPS board/scope lead/termination loopcheck/reads loops/lead os/atomic_file os/entropy os/file_lock registry/row registry/state teams/lead_state
  LIBS Threads::Threads fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fake_codex_app_server)
# The readiness tests run the codex stand-in, the lead walk's the jiv one.
if(TARGET test_loops_target)
  add_dependencies(test_loops_target fake_codex fake_jiv)
endif()
