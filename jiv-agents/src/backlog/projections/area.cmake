# The board facts every kanban view of the backlog agrees on: a node's column
# and the project key it is grouped under.
jiv_area(
  DEPS backlog/ready backlog/render base/json_text base/text
  LIBS nlohmann_json::nlohmann_json)
