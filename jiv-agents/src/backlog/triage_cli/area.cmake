# The `backlog triage` verbs of the triage side: the router and its common flags,
# the JSON printer, `rank`, `projects`, the triage context and `context`,
# `propose`, the proposal checker and `validate`, and `apply` with its
# `triage_applied` event.
jiv_area(
  DEPS backlog/advance_base backlog/triage base/json_text base/result base/text base/time_text
       config/agents_config graph/model graph/store journal/event_store journal/events os/bounded_cmd os/env
       os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
