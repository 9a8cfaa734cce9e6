# The `evals-macro` verb. For now its least form: the escalation scoreboard
# (`--escalation`, `--since-days`, `--json`); its other reports are not built.
jiv_area(
  DEPS base/std_streams base/text evals/scoreboard_escalation
  LIBS fmt::fmt)
