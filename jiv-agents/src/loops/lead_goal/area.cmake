# A Codex lead's native goal: ensure, pause and resume, the raw provider
# commands of `loop command`, the stop hook's bounded read, and the identity,
# goal and usage checks with the receipts every success returns.
jiv_area(
  DEPS base/json_text base/result base/text drivers/codex lead/termination session/context_window
  LIBS nlohmann_json::nlohmann_json Threads::Threads
  TEST_LIBS jiv_fake_codex_app_server)
