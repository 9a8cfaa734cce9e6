# The terminal side effects of a session the stop decision ends for good: the
# finalize driver and its writers, above the stop engine's reads.
jiv_area(
  DEPS base/json_text base/result base/text evidence/scrape loopcheck/reads os/bounded_cmd os/env os/safe_read protocol/wire session/lifecycle
  LIBS nlohmann_json::nlohmann_json)
