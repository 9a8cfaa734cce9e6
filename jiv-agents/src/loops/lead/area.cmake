# The lead loop's view of team territories: the members a role scope covers;
# and the escalation of a lead's stalled units.
jiv_area(
  DEPS base/text loopcheck/reads)
