# Team widening: whether a lead may rewrite its own team's scope over epics,
# adding the epics its session created and dropping the finished ones; it reads
# the request alone and writes nothing.
jiv_area(
  DEPS base/json_text base/result base/text graph/store registry/row teams/territory
  LIBS nlohmann_json::nlohmann_json)
