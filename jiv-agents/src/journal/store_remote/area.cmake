# The client of the remote SQL store shared between machines (Hrana over HTTP/1.1).
jiv_area(
  DEPS base/json_text base/result base/text config/agents_config store/store_conn
  LIBS SQLite::SQLite3 fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fake_hrana)
