# The Claude harness driver: its text forms, where its projects and transcripts
# live, its roster, the routed provider, and what adopting a Claude session reads
# of its transcripts and route settings.
jiv_area(
  DEPS base/json_text base/result base/text os/env os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
