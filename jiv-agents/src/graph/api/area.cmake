# The typed backlog API (its reads and narrow single-row writes), the `graph-get`
# verb, and the computed reading of a node added as nodes are read out.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store config/agents_config graph/db graph/keeper graph/model graph/store graph/tables home/paths os/entropy os/env registry/identity store/store_conn)
