# Backlog ready selection: whether a node is held from dispatch by its own hold
# block or one of a container or ancestor; a node's plan document, its front
# matter and the rung it gives the node; the integer settings of the backlog
# table of the config.toml beside a store.
jiv_area(
  DEPS base/json_text base/result base/text config/agents_config graph/model graph/store os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
