# The pull-request references a backlog node row carries, in the order the
# boards and the agent list take them.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json)
