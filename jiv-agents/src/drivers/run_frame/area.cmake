# The frame one-shot harness runs share: the child's own process group, Ctrl-C
# passed on to it, a watchdog that ends the group at the time-out, the reaping
# escalation, and the working directory an ask records.
jiv_area(
  DEPS base/result base/text os/bounded_spawn
  LIBS Threads::Threads)
