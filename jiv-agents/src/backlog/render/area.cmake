# The one JSON text writer of the backlog verbs, in the layouts of Python's
# json.dumps with ensure_ascii on, and the grouped text form of one node.
jiv_area(
  DEPS base/json_text
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
