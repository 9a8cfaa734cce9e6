# Territory: the canonical scope, the live teams read from the registry, the
# compilation of a scope into backlog node ids and the node owners when
# territories overlap, the workspace paths of the configured projects, and the
# territory rows with the `territory-rows` verb.
jiv_area(
  DEPS base/json_text base/result base/text board/scope claims/store config/agents_config graph/store home/paths os/env registry/select registry/state store/store_conn
  LIBS nlohmann_json::nlohmann_json)
