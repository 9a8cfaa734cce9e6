# The words of `backlog update`: its flags and their spellings, the help page,
# and the value checks its verb, writers and doors share.
jiv_area(
  DEPS base/result base/text os/env
  LIBS fmt::fmt)
