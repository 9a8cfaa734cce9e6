# Process start times and liveness proofs.
jiv_area(
  DEPS base/result base/text base/time_text os/census
  LIBS Threads::Threads)
