# The event journal's writing side: store connections, envelopes, validation and
# the event store. Every SQLite store of the system opens through store_conn.
jiv_area(NAME journal
  SOURCES store_conn.cpp
  TESTS store_conn_test.cpp
  DEPS foundation
  LIBS SQLite::SQLite3 fmt::fmt nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::TOMLPP)
