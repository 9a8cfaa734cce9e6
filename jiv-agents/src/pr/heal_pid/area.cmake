# Which heal runs are alive: the pid files heal runs leave, their stale ones
# removed, each live id proven by its recorded start time when it has one.
jiv_area(
  DEPS base/result base/text os/process_proof pr/push)
