# The lead wake arm: every 300 s each live team whose lead journaled no
# check-in beat for the check-in interval plus a minute is woken, the leads one
# rung away and the operator told, a Codex lead's resting goal resumed, and a
# `lead_wake` receipt that holds the next wake back one interval.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text config/agents_config daemon/arms daemon/context
  DEPS feed/operator_notice fleet/burn_watch home/paths journal/event_store lead/termination loops/lead_goal
  DEPS loops/tick_ledger os/safe_read registry/row registry/state teams/territory
  LIBS nlohmann_json::nlohmann_json)
