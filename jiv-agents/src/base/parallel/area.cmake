# Work split over a few threads: per-row passes in slices, batches worked as
# they are filled, and a task run beside the calling thread.
jiv_area(
  LIBS Threads::Threads)
