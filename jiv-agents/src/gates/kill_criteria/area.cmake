# The kill criteria a plan declares for the autonomous run working on it: the
# criteria read from the plan, their predicates over the run's manifest and the
# repository, and the `kill-check` verb that reports the first that holds.
jiv_area(
  DEPS base/text base/time_text os/atomic_file os/bounded_cmd os/env os/safe_read)
