# The Claude harness driver (so far the text forms shared with it, where its
# projects and transcripts live, its roster and the routed provider).
jiv_area(
  DEPS base/json_text base/result base/text os/env
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
