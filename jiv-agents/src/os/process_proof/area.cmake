# Process start times and liveness proofs.
jiv_area(
  DEPS base/result base/text base/time_text
  LIBS Threads::Threads)
