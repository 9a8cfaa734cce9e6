# The jiv-agents entry: fast tiers, the verb table and the status verb.
jiv_area(
  DEPS backlog/migrations client/verbs base/json_text base/result base/text base/time_text base/version cli/state_verb client/rpc config/agents_config drivers/claude drivers/codex gc/native graph/select_read graph/store home/paths hooks/entry journal/events journal/store_export protocol/wire registry/doors registry/identity registry/rename spawn/compose spawn/dispatch spawn/gate)
