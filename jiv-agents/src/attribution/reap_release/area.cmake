# The operator's release of one escalated hold (`reap --release HANDLE`): the
# hold found by its id or through the registry row the handle names, refused
# while fresh or while its conflicting sources point at open work, else the
# real sweep run with that one hold released and its report printed.
jiv_area(
  DEPS attribution/reap_render attribution/reap_text base/text config/agents_config gc/hold gc/sweep home/paths
  DEPS journal/events registry/row registry/state
  LIBS fmt::fmt)
