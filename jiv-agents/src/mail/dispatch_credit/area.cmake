# Dispatch credit: the lead whose role scope covers a backlog node, and the one
# launch notice mailed to that lead when a worker starts on the node.
jiv_area(
  DEPS base/json_text base/text board/scope board/budget graph/model graph/store graph/api home/paths loops/lead registry/doors registry/state
  LIBS nlohmann_json::nlohmann_json
  DEPS registry/row)
