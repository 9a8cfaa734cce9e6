# The organisation fold of the live teams' scopes over the backlog: the forced
# scope compile, one team's fold, the stuck reports with the epic and idea caps,
# the name list of its reports, the fold itself and the `org-fold` verb.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text base/time_text teams/territory
  DEPS backlog/gates board/scope claims/store claims/verbs graph/store home/paths registry/state teams/names
  LIBS nlohmann_json::nlohmann_json)
