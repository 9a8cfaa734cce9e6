# Backlog ready selection: the one selection of the nodes that may be dispatched
# now with its stages, guards and sort key; the node row helpers it is built
# from; whether a node is held from dispatch by its own, a container's or an
# ancestor's hold (in its plan or its row); a node's plan document, its front
# matter and the rung it gives the node; the integer settings of the backlog
# table of the config.toml beside a store.
jiv_area(
  DEPS base/json_text base/parallel base/result base/text base/time_text config/agents_config graph/model graph/store os/env os/safe_read
  # The verb-token grammar a declared dispatch verb is read with.
  DEPS harness/provider
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
