# What the system recorded about agent sessions, gathered for the history card
# from the registry, the reap receipts, the graph, the ledger and the journals.
# Records stay untyped JSON read member by member.
jiv_area(
  DEPS backlog/pr_url base/json_text base/text board/store_client history/transcript_tail journal/event_store mux/rows
       os/safe_read registry/identity registry/self registry/state
  LIBS nlohmann_json::nlohmann_json
  # The tests seed a graph the one-shot store lane reads.
  DEPS base/testkit graph/store)
jiv_runs_programs(test_history_agents_history)
