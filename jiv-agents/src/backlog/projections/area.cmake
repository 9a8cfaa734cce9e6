# The backlog's read-only projections: a node's kanban column and project key,
# the board model and the board verb.
jiv_area(
  DEPS backlog/migrations backlog/ready backlog/render backlog/triage base/json_text base/result base/text
       claims/store config/agents_config graph/model graph/store pr_status/door
  LIBS nlohmann_json::nlohmann_json)
