# Backlog ready selection: whether a node is held from dispatch by its own hold
# block or one of a container or ancestor.
jiv_area(
  DEPS base/json_text base/result base/text
  LIBS nlohmann_json::nlohmann_json)
