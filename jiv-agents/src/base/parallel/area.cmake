# Work split over a few threads: per-row passes in slices, batches worked as
# they are filled, a task run beside the calling thread, and a few heavy items
# shared with threads the process keeps.
jiv_area(
  LIBS Threads::Threads)
