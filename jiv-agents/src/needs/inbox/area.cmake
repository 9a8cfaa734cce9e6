# The operator's needs inbox: need items and their listing, the needs fold over
# the question journals, the need sources, the settled-question sweep, the
# items view, the answer and archive doors and the `needs` verb.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json
  # The sweep reads the backlog's statuses and closes questions in the questions journal.
  DEPS base/text base/time_text board/scope home/paths graph/store journal/event_store journal/events needs/escalation needs/held spawn/gate
  # The fold reads rows as the attention records do and takes the session items' facts from the ship ledger;
  # the arguments name the agents home's default sources.
  DEPS base/result needs/attention registry/ledger)
