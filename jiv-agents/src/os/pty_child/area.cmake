# A program started on the slave side of a pseudo-terminal: the pair opened with
# both ends close-on-exec, the pane environment, and the child started by fork
# under one process-wide lock with everything prepared before the fork and a clean
# start in the child (own session, controlling terminal, standard streams, signal
# mask and dispositions reset, every other descriptor closed).
jiv_area(
  DEPS base/result os/env
  LIBS util Threads::Threads)
