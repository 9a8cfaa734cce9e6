# The lead rundown page: its fixed stylesheet and scripts, the team cards, the
# sections of work no team holds, the page itself and the `lead-rundown` verb
# that gathers its inputs and publishes it by rename.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text attribution/ledger_workers board/fold board/org board/scope
       config/agents_config graph/store home/paths registry/row registry/state rundown/page teams/names
       os/safe_read teams/team_split teams/territory
  LIBS nlohmann_json::nlohmann_json
  # The page tests drive a real headless browser through the web board's helper.
  DEPS base/testkit web/backlog)
# The address of the web-font service the page links; empty (no link, the local
# fallback fonts, no outside request) unless a build names an https one.
set(JIV_RUNDOWN_FONT_BASE "" CACHE STRING "https address of the rundown page's web-font service")
if(JIV_RUNDOWN_FONT_BASE)
  target_compile_definitions(jiv_board_rundown PRIVATE JIV_RUNDOWN_FONT_BASE="${JIV_RUNDOWN_FONT_BASE}")
endif()
jiv_runs_programs(test_board_rundown)
