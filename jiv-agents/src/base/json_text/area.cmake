# JSON values and the shared JSON text forms (Python separators, compact, indented).
jiv_area(
  DEPS base/result
  LIBS nlohmann_json::nlohmann_json)
