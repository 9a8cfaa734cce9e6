# Static snapshots of the backlog board: `jiv board-render` reads one request,
# gathers the read model once, renders each target's board into the board page
# with its data embedded as one payload, and writes each file atomically; the
# public form publishes one project's leak-free open rows through allowlists.
jiv_area(
  DEPS base/json_text base/regex base/result base/text board/backlog_model board/backlog_view board/search_query
       mux/agents mux/records mux/rows os/atomic_file web/backlog
  LIBS nlohmann_json::nlohmann_json
  DEPS base/testkit web/bridge)
jiv_runs_programs(test_web_snapshot)
