# `claim export`: the shared primary copied into a new local store file.
jiv_area(
  DEPS base/std_streams base/json_text base/result base/text journal/store_remote os/private_mode store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_fake_hrana SQLite::SQLite3)
# The benchmark copies through the stand-in primary.
if(TARGET bench_store_export)
  target_link_libraries(bench_store_export PRIVATE jiv_fake_hrana SQLite::SQLite3)
endif()
