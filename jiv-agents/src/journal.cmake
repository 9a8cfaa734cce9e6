# The event journal's writing side: store connections, envelopes, validation and
# the event store. Every SQLite store of the system opens through store_conn.
jiv_area(NAME journal
  SOURCES store_conn.cpp events.cpp events_limits.cpp role_migration.cpp
    event_store/validate.cpp event_store/validate_values.cpp event_store/schema.cpp
    event_store/coverage.cpp event_store/observation.cpp event_store/lost_rows.cpp
    event_store/append.cpp
  TESTS store_conn_test.cpp event_store/validate_test.cpp event_store/append_test.cpp event_store/schema_test.cpp event_store/observation_test.cpp events_test.cpp
  DEPS foundation
  EMBED events_schema_json=event_store/events_schema.json events_limits_toml=events_limits.toml
  LIBS SQLite::SQLite3 fmt::fmt nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::TOMLPP PkgConfig::PCRE2)
