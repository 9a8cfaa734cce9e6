# The owner lease: the process a server or daemon is tied to, read from the
# environment and watched by pid and start time.
jiv_area(
  DEPS base/text os/env os/process_proof
  LIBS Threads::Threads)
