# Managed cargo build directories: the managed build base, the guarded removal of
# build output under cargo's own locks, and the supervision of the shared
# compiler cache server (opt-in, environment, start, wedge and restart).
jiv_area(
  DEPS base/text base/time_text config/agents_config home/paths home/reclaim os/census os/env os/fd os/process_proof plans/plans_path
  LIBS Threads::Threads
  TEST_LIBS jiv_base_time_text_testing)
