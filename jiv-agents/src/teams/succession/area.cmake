# The succession transaction of a team hand-off: the announcement to every live
# session and the journal events of its moves.
jiv_area(
  DEPS base/json_text home/paths journal/events mail/announce teams/names
  LIBS nlohmann_json::nlohmann_json)
