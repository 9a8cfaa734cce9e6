# The decision trace: span ids, the trace record and the `decision_span` events
# that record who decided what, and the kind of actor a session is.
jiv_area(
  DEPS base/json_text base/text base/time_text journal/event_store os/entropy registry/identity teams/territory
  # The tests write the registry the teams are read from.
  DEPS registry/state
  LIBS nlohmann_json::nlohmann_json
  # mail-record: the bus message a reply names, the body from standard input, the project journal.
  DEPS base/digest home/paths mail/control_drain os/safe_read plans/law_match)
