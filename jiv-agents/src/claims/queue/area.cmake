# The claim queue: first-come order among processes waiting for one scarce thing,
# kept in the file system alone (a lane is a directory, a ticket a subdirectory).
jiv_area(
  DEPS base/std_streams
  DEPS base/result base/text base/time_text claims/store os/atomic_file os/safe_read
  LIBS fmt::fmt
  TEST_LIBS jiv_claims_store_testing)
