# What follows a node's birth: the hook a filing fires, which offers a thinking
# session on the new node or journals why it skipped, with the operator's
# presence and the filing session's transcript; and the Markdown field reader the
# session manifests are read with.
jiv_area(
  DEPS base/json_text base/text drivers/codex graph/model graph/store home/paths journal/event_store journal/events
       os/bounded_cmd os/env os/safe_read registry/identity registry/self
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
