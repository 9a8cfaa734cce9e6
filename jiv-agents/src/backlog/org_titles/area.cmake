# Team titles by scope, as the backlog's read model shows them.
jiv_area(
  DEPS base/json_text os/safe_read
  LIBS nlohmann_json::nlohmann_json)
