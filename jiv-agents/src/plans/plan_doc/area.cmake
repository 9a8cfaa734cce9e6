# Plan documents as the graph sees them: the front-matter reader every plan
# reader shares, and the projection of node fields onto the plan documents the
# nodes own. The projection is not built into this jiv-agents yet: it rewrites
# no document.
jiv_area(
  DEPS base/json_text base/result base/text
  LIBS nlohmann_json::nlohmann_json)
