# Which live teams contest the same territory, as the spawn overlay's
# team-rivals kind answers it.
jiv_area(
  DEPS base/json_text base/result base/text board/scope loops/lead
  LIBS nlohmann_json::nlohmann_json)
