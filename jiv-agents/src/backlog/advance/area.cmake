# The `backlog advance` verb and its advance pass: the options and refusals,
# the pause switch, the single-flight claim of a scope, one pass over the head
# of the ready frontier with its outcome, events and tick, converging one
# chosen node, the drain of an epic or a project's loose nodes, the dependents
# of a closed node and the reconciles of its contract dependents, the request
# door and the explain report.
jiv_area(
  DEPS backlog/advance_base backlog/advance_join backlog/collision backlog/dispatch backlog/ready backlog/triage graph/writes spawn/compose spawn/gate base/json_text base/result base/text base/time_text
       claims/store config/agents_config graph/model graph/store journal/event_store loops/pause os/env os/private_mode os/safe_read registry/identity graph/nodes routing/route_slot teams/territory
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_backlog_advance_base_testing jiv_backlog_dispatch_testing)
