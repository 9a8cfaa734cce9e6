# The select-read verb: which work the backlog would hand out next, read under a
# time budget, with a receipt that tells a real answer from a failure and from an
# unmeasured read. graph/store seeds the benchmark's backlog.
jiv_area(
  DEPS base/json_text base/result base/text board/scope config/agents_config evidence/scrape graph/store home/paths home/state_layout needs/held os/bounded_cmd os/census os/env store/store_conn
  LIBS nlohmann_json::nlohmann_json)
