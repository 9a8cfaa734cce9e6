# The daemon's agent.rename method over the registry rename, with the team a
# lead takes along.
jiv_area(
  DEPS base/json_text base/result daemon/context home/paths protocol/wire registry/rename registry/row registry/state teams/names
  LIBS nlohmann_json::nlohmann_json)
