# Framing one message for delivery: the envelope renderer with its forgery
# refusals, and the mail-envelope verb with its framing report.
jiv_area(
  DEPS base/std_streams
  DEPS base/json_text base/result base/text harness/capabilities mail/header os/env os/safe_read registry/row registry/select registry/state teams/names
  LIBS nlohmann_json::nlohmann_json)
