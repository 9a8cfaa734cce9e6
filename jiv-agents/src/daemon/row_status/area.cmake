# How an inside-leg report lands on a row: which row holds a session, whether a
# report may replace the row's own, what is journaled, and the badge notices.
jiv_area(
  DEPS base/text base/time_text evidence/scrape os/bounded_cmd os/env registry/state
  LIBS Threads::Threads)
