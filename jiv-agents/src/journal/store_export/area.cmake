# `claim export`: the shared primary copied into a new local store file.
jiv_area(
  DEPS base/json_text base/result journal/store_remote store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fake_hrana SQLite::SQLite3)
