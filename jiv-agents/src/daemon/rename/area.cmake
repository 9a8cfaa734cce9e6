# The daemon's agent.rename method over the registry rename.
jiv_area(
  DEPS base/json_text daemon/context home/paths protocol/wire registry/rename registry/state
  LIBS nlohmann_json::nlohmann_json)
