# The per-agent lock (one flock'd file per agent name, recording its holder),
# process liveness as the lock files judge it, and the ticket queue that grants
# a lock file to its waiters in arrival order.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text home/paths os/atomic_file os/env os/private_mode os/process_proof os/safe_read
  LIBS fmt::fmt)
