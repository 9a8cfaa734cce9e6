# Transcript provenance: who wrote a user turn's text (the operator, mail,
# another session, the harness) as the text itself shows it.
jiv_area(
  DEPS base/json_text base/regex base/text base/time_text harness/provider mail/header
  LIBS nlohmann_json::nlohmann_json)
