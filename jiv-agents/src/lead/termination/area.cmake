# The lead session's termination texts: the lead record, the fire bound, the
# quiet and undelivered bodies and messages, the readings handed to escalation,
# and the lead manifest.
jiv_area(
  DEPS base/text session/lifecycle
  LIBS nlohmann_json::nlohmann_json)
