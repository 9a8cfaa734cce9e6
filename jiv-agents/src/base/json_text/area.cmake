# JSON values, the shared JSON text forms (Python separators, compact, indented)
# and the one reading pass that the readers watching repeated keys share (strict,
# or decoding a lone surrogate or a stray byte as U+FFFD).
jiv_area(
  DEPS base/result base/text
  LIBS nlohmann_json::nlohmann_json)
