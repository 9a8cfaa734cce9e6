# The organisation fold of the live teams' scopes over the backlog: the forced
# scope compile, one team's fold, the name list of its reports, and the fold itself.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text teams/territory
  LIBS nlohmann_json::nlohmann_json)
