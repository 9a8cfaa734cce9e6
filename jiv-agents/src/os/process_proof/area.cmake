# Process start times and liveness proofs.
jiv_area(
  DEPS base/result base/time_text
  LIBS Threads::Threads)
