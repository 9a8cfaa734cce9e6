# The select-read verb: which work the backlog would hand out next, read under a
# time budget, with a receipt that tells a real answer from a failure and from an
# unmeasured read.
jiv_area(
  DEPS base/json_text base/result base/text config/agents_config evidence/scrape home/paths home/state_layout needs/held os/bounded_cmd os/env
  LIBS nlohmann_json::nlohmann_json)
