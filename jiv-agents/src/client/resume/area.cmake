# The `resume` verb: the order in which the arguments, the route, the gate, the
# session claim and the chosen route's delivery or exec run.
jiv_area(
  DEPS base/json_text base/result client/verbs resume/routes
  LIBS nlohmann_json::nlohmann_json)
