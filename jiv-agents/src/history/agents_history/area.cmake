# What the system recorded about agent sessions, gathered for the history card
# from the registry, the reap receipts, the graph, the ledger and the journals.
# Records stay untyped JSON read member by member.
jiv_area(
  DEPS backlog/pr_url base/json_text base/text
  LIBS nlohmann_json::nlohmann_json)
