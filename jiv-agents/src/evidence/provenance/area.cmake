# Transcript provenance: the row readers of Claude and Codex transcripts (user
# turns, text, time, a transcript's directory, a rollout's session metadata),
# the mail bus index, and who wrote a user turn (the operator, mail, another
# session, the harness) as its text and the bus show it.
jiv_area(
  DEPS base/json_text base/regex base/text base/time_text harness/provider mail/header os/safe_read
  LIBS nlohmann_json::nlohmann_json)
