# What a node's merge evidence is: the pull requests a node row refers to and
# the record of what GitHub said about them (merged, open, unreadable or
# refused). Only the record and the row reading live here; reading GitHub
# itself belongs beside them.
jiv_area(
  DEPS base/json_text base/text graph/nodes
  LIBS nlohmann_json::nlohmann_json)
