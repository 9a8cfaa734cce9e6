# The event envelope emitter, the event limits, the emitted schema document and
# the journal of the test switches a process honours.
jiv_area(
  DEPS base/json_text base/result base/time_text home/paths journal/event_store os/env store/store_conn
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json
  EMBED events_limits_toml=data/events_limits.toml
  TEST_LIBS jiv_base_time_text_testing)
