# Moving a live pane session onto the thread lane without ending it: the request
# classified into a plan (or refused) under the agent's lock, the plan's JSON form
# and receipt, and the hand-off of a plan to the route that carries it out.
jiv_area(
  DEPS base/json_text base/result base/text claims/store daemon/context drivers/claude daemon/lane_ask daemon/lanes daemon/probes evidence/scrape graph/lock harness/capabilities home/paths os/bounded_cmd os/census os/process_proof os/safe_read protocol/keeper_frame journal/event_store protocol/wire registry/row registry/state resume/pane_stop resume/wake
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fake_codex_app_server jiv_daemon_lanes_testing jiv_drivers_claude_testing)
