# Territories ruled by two live leads at once and lead roles left on ended
# rows, read from registry rows already in memory; how a stale role's session
# ended (a tool call it never finished, before the last boot or not), and the
# lines that report both.
jiv_area(
  DEPS base/tail base/time_text drivers/claude registry/row registry/select registry/state session/truth teams/lead_state
  LIBS fmt::fmt)
