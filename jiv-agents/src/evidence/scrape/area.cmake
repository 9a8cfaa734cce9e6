# Agent state evidence: the programs the evidence readers run (jiv, jiv-py), and
# the bounded run of one child within a slice of the board budget.
jiv_area(
  DEPS base/result base/text os/bounded_cmd os/env protocol/wire
  LIBS fmt::fmt)
