# Proof that an installed program runs and reports its build: one bounded
# `version --json` probe, its judgement, and the re-creation of a program that
# was killed or would not start as a fresh copy of itself.
jiv_area(
  DEPS base/json_text base/text os/bounded_cmd
  DEPS base/testkit)
