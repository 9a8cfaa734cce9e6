# The terminal side effects of a session the stop decision ends for good: the
# finalize driver and its writers, above the stop engine's reads.
jiv_area(
  DEPS base/text os/bounded_cmd pr_watch/canonical_check session/lifecycle)
