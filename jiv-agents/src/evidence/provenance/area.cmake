# Transcript provenance: who wrote a user turn's text (the operator, mail,
# another session, the harness) as the text itself shows it.
jiv_area(
  DEPS base/text mail/header)
