# The `backlog advance` verb and its advance pass: the options and refusals,
# the pause switch, the single-flight claim of a scope, one pass over the head
# of the ready frontier with its outcome, events and tick, converging one
# chosen node, and the drain of an epic or a project's loose nodes.
jiv_area(
  DEPS backlog/advance_base backlog/collision backlog/dispatch backlog/forward backlog/ready backlog/triage graph/writes spawn/compose spawn/gate base/json_text base/result base/text base/time_text
       claims/store config/agents_config graph/model graph/store journal/event_store loops/pause os/env os/private_mode os/safe_read registry/identity
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_backlog_advance_base_testing jiv_backlog_dispatch_testing)
