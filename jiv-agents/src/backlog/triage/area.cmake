# The triage desk's reading of the backlog: every node as a backlog entry, the
# pending and idea tests, candidate records, the project a run covers and where
# a project's checkout lives according to the workspace settings, the inbox
# checklist beside the graph and the Copeland order of head-to-head verdicts.
jiv_area(
  DEPS backlog/ready base/json_text base/result base/text config/agents_config graph/model graph/store home/paths os/safe_read
       teams/territory
  LIBS nlohmann_json::nlohmann_json)
