# Agent state evidence: the programs the evidence readers run (jiv, jiv-py).
jiv_area(
  DEPS os/env protocol/wire)
