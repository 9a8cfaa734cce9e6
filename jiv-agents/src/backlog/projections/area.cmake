# The backlog's read-only projections: a node's kanban column and project key,
# the board model and the board verb, graph.md, the render targets and the
# views replayed through `jiv board-render`, the public roadmap behind its leak
# gate, the album of shipped work and the vault's Base files.
jiv_area(
  DEPS backlog/advance_base backlog/create backlog/gates backlog/migrations backlog/ready backlog/render backlog/triage
       base/json_text base/result base/text board/prs claims/store config/agents_config evidence/scrape graph/model
       graph/store os/bounded_cmd os/env os/private_mode pr_status/door teams/territory
  LIBS nlohmann_json::nlohmann_json)
