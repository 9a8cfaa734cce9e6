# The terminal side effects of a session the stop decision ends for good: the
# finalize driver and its writers, above the stop engine's reads.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store evidence/scrape home/paths home/state_layout journal/event_store loopcheck/reads os/atomic_file os/bounded_cmd os/env os/safe_read protocol/wire session/lifecycle
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
