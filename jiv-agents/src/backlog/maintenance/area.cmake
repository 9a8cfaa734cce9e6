# The budgeted maintenance pass of the backlog: its settings, seams and line
# sink, and the detection legs over the rows one pass reads.
jiv_area(
  DEPS backlog/advance_base backlog/next backlog/worked base/time_text graph/nodes backlog/autolink backlog/maintenance_validity backlog/pr_link backlog/pr_url
       backlog/projections backlog/ready backlog/relatedness backlog/triage_health base/json_text base/result base/text
       config/agents_config graph/db graph/keeper graph/model graph/store registry/identity teams/territory
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
