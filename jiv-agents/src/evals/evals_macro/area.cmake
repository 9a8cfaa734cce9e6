# The `evals-macro` verb: the events journals read once each (through their
# stores where events moved), every event kept once, rows keyed by pattern,
# the pattern leaderboard with suspects scored by lift, the drill-down into one
# pattern, and their text and JSON forms; `--escalation` runs the escalation
# scoreboard. Beside it, the canonical and display texts of values and the
# since reader, which other verbs share.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text base/time_text client/verbs evals/scoreboard_escalation journal/event_store os/env
  LIBS fmt::fmt
  TEST_LIBS jiv_base_time_text_testing)
