# The backlog board of the web bridge: the board page, the read model and node
# routes over one shared inputs cache, and the one write route, whose acts run
# the backlog verbs as a child `jiv` or one node dispatch of the agent launcher.
jiv_area(
  DEPS base/json_text base/text board/backlog_model board/backlog_view board/backlog_write board/search_query
       board/store_client mux/agents mux/journal mux/records mux/session web/bridge
  LIBS nlohmann_json::nlohmann_json
  EMBED backlog_html=data/backlog.html
  # The end-to-end tests run a real bridge against the scripted stand-in server.
  TEST_LIBS jiv_fake_mux_server
  DEPS base/testkit graph/store)
jiv_runs_programs(test_web_backlog)
