# Mail delivery into a live session: the hold store and its clocks, the
# conversation holds the operator's prompts arm, the mail gate with its
# receipts, parking and the one parked runner of a session; the verb's lane
# heal asks the daemon's pane probe and the Codex app-server's loaded threads.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text config/agents_config evidence/provenance evidence/scrape feed/operator_witness harness/provider home/paths mail/chats mail/header os/atomic_file os/bounded_cmd os/census os/env os/file_lock os/pty_child os/safe_read registry/identity registry/row registry/self registry/state
  LIBS nlohmann_json::nlohmann_json
  DEPS drivers/claude drivers/codex drivers/grok drivers/opencode drivers/pi evidence/wait harness/capabilities harness/provider journal/events teams/names
  LIBS fmt::fmt
  DEPS journal/event_store protocol/keeper_frame store/store_conn
  DEPS daemon/probes resume/keeper
  # The mail-hold verb prints through the process streams.
  DEPS base/std_streams
  TEST_LIBS jiv_base_time_text_testing jiv_drivers_claude_testing jiv_drivers_opencode_testing jiv_fake_codex_app_server)
