# Merge holds, as far as they are built: the indexes the hold commands and the
# dispatch-hold probe take of the backlog's node rows.
jiv_area(
  DEPS backlog/ready base/json_text
  LIBS nlohmann_json::nlohmann_json)
