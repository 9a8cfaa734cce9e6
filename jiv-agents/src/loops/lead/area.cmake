# The lead loop's view of team territories: the members a role scope covers;
# the lead's fire history read back from the journal;
# the escalation of a lead's stalled units; and the list rules of scope words,
# the worker wake's filters and the resume candidates' order.
jiv_area(
  DEPS base/json_text base/text config/agents_config graph/store loopcheck/reads
  # The lead's fire history, folded from the journal's text.
  DEPS journal/event_store
  LIBS nlohmann_json::nlohmann_json)
