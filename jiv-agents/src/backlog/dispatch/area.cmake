# A node's dispatch as the advance engine asks for it: the dispatch
# configuration of a verb, the worker launch, the quota route, the dispatch
# brief, the node's model through the route slot and the harness an operator's
# axis value names.
jiv_area(
  DEPS backlog/advance_base backlog/ready base/json_text base/result base/text config/agents_config graph/nodes
       harness/capabilities harness/provider journal/event_store journal/events merge/posture os/env os/private_mode
       claims/store evidence/scrape graph/model graph/store home/paths mail/dispatch_credit os/bounded_cmd
       base/time_text registry/identity registry/row registry/state
  # The quota route reads the provider runtime state; the brief reads the source
  # session's transcript or database and drops delivered mail from it.
  DEPS spawn/gate mail/header os/safe_read store/store_conn
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_backlog_advance_base_testing)
