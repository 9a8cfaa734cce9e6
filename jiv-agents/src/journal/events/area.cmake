# The event envelope emitter, the event limits and the emitted schema document.
jiv_area(
  DEPS base/json_text base/result base/time_text journal/event_store store/store_conn
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json
  EMBED events_limits_toml=data/events_limits.toml)
