# The one-line receipt `rm` and `stop` print from the daemon's answer: every
# surface the removal reached, every survivor and unverified side, the claims moved.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json)
