# What follows a node's birth: the birth hook a filing fires (not built yet: it
# stays silent) and the Markdown field reader the session manifests are read with.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json)
