# Managed cargo build directories: the managed build bases and what they hold, the
# trees and sessions that own each build directory, the guarded removal of
# build output under cargo's own locks, and the supervision of the shared
# compiler cache server (opt-in, environment, start, wedge and restart).
jiv_area(
  DEPS base/text base/time_text config/agents_config drivers/claude evidence/truth_probe home/paths home/tree_removal os/bounded_cmd os/census os/env os/fd os/process_proof registry/row registry/state
  LIBS Threads::Threads nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
