# The roster reap's readings of a team's lead: whether a manifest outlived its
# window, what the Claude roster and the transcript's age witness of the lead
# session, and that age itself. The sweep that reverts and prunes teams is not
# built.
jiv_area(
  DEPS base/time_text drivers/claude gc/native registry/row
  LIBS fmt::fmt
  TEST_LIBS jiv_base_time_text_testing)
