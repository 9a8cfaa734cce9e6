# What one source of the board read gave, and the bounded runs of the outside
# programs the board's sources ask.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json)
