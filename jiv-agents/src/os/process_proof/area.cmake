# Process start times and liveness proofs.
jiv_area(
  DEPS base/result
  LIBS Threads::Threads)
