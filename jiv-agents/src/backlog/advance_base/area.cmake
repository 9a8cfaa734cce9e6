# The advance engine's shared base: the outcome record and its events, the
# advance settings, spawn failures and bounded children, the shared lookups
# (the selection child, held questions, walker claim, auto-continue, the
# live-worked overlay), the node claim observation and the repeated
# dead-dispatch refusal.
jiv_area(
  DEPS backlog/worked base/json_text base/result base/text base/time_text claims/store config/agents_config
       evidence/scrape feed/operator_notice graph/model graph/nodes graph/store home/paths journal/event_store
       journal/events os/bounded_cmd os/census os/env os/private_mode os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
