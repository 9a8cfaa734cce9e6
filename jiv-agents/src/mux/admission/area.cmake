# Process admission: the fleet gate an agent's `jiv agents spawn` passes (the
# machine runaway brake, then the census of this system's processes against a
# ceiling, under a lock every program of the user shares), the pane group gate of
# the mux server, the children ledger that keeps started children in the census
# while they live, and the spawns, blocking or not, that record their child in it.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text home/state_layout os/atomic_file os/bounded_cmd os/census os/env
       os/file_lock os/safe_read
  LIBS fmt::fmt)
