# The `evals-macro` verb. For now its least form: the escalation scoreboard
# (`--escalation`, `--since-days`, `--json`); its other reports are not built.
# Beside it, the orderings and projections the macro report applies, and the
# canonical and display texts of its values.
jiv_area(
  DEPS base/json_text base/std_streams base/text evals/scoreboard_escalation journal/event_store
  # The ordering tests date their rows.
  DEPS base/time_text
  LIBS fmt::fmt)
