# The self mail notice a prompt submit runs: the session's unread mail in a
# reminder block, its main cursor moved past it and each message journaled;
# silent while the operator's conversation clock runs.
jiv_area(
  DEPS base/json_text drivers/claude home/paths journal/events mail/control_drain mail/inject registry/identity
  LIBS nlohmann_json::nlohmann_json
  DEPS base/time_text journal/event_store)
