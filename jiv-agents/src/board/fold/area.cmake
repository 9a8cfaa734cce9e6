# The organisation fold of the live teams' scopes over the backlog: the forced
# scope compile, the name list of its reports, and the fold itself.
jiv_area(
  DEPS base/json_text base/result base/text
  LIBS nlohmann_json::nlohmann_json)
