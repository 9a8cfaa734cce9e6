# The `loop` verb: the target driver of `loop run` (the target manifest and its
# one-unit queue), loop readiness and the raw goal commands.
jiv_area(
  DEPS base/std_streams
  DEPS base/json_text base/result base/text base/time_text drivers/codex harness/capabilities home/paths journal/event_store loops/cancel loops/lead_goal loops/runtime os/bounded_cmd os/env os/safe_read store/store_conn
  LIBS Threads::Threads fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fake_codex_app_server)
# The readiness tests run the codex stand-in.
if(TARGET test_loops_target)
  add_dependencies(test_loops_target fake_codex)
endif()
