# The event rules: the embedded rule table, its predicates, their evaluation at
# stop with the per-session cursor and the fires ledger, and the `rules` verb.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text config/agents_config evidence/scrape home/paths hooks/core journal/event_store os/safe_read plans/decision_trace registry/identity registry/state
  LIBS nlohmann_json::nlohmann_json
  EMBED event_rules_toml=data/event_rules.toml)
