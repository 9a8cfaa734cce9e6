# Reading GitHub through `gh`: the one seam every PR status reader runs it
# through (bounded in a directory), the counting wrapper and the JSON helper.
jiv_area(
  DEPS base/json_text base/result base/text loopcheck/reads
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
