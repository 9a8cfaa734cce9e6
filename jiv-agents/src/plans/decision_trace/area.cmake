# The decision trace: span ids, the trace record and the `decision_span` events
# that record who decided what, and the kind of actor a session is.
jiv_area(
  DEPS base/json_text base/text base/time_text journal/event_store os/entropy registry/identity registry/state
  LIBS nlohmann_json::nlohmann_json
  DEPS registry/row)
