# The terminal side effects of a session the stop decision ends for good: the
# finalize driver and its writers, above the stop engine's reads.
jiv_area(
  DEPS base/result base/text base/time_text evidence/scrape os/bounded_cmd os/safe_read plans/plan_stamp pr_watch/canonical_check session/lifecycle)
