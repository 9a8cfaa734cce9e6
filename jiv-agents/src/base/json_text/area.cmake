# JSON values, the shared JSON text forms (Python separators, compact, indented)
# and the one reading pass that the readers watching repeated keys share.
jiv_area(
  DEPS base/result
  LIBS nlohmann_json::nlohmann_json)
