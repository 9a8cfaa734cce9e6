# Operator signals: the notice handed to the operator's inbox through the `jiv` program.
jiv_area(
  DEPS base/std_streams base/result evidence/scrape os/bounded_cmd
  LIBS Threads::Threads
  TEST_LIBS nlohmann_json::nlohmann_json)
